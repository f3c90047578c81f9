#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;

namespace quillmere {

/// The language every window speaks: Japanese. Qt's own texts (file dialogs, standard buttons,
/// context menus of text fields) come from Qt's translations, Debian's qt6-translations-l10n.
struct InterfaceLanguage {
    /// Japanese, Japan.
    static QLocale locale();
    /// Where Qt's translation catalogues lie (Qt's own translations folder).
    static QString qtTranslationsFolder();
    /// Makes `locale()` the default and installs Qt's translations for it into `application`
    /// (the translators are its children). False when Qt's catalogue could not be loaded (the
    /// package missing): Qt's texts then stay in English and everything else goes on.
    static bool install(QCoreApplication& application, const QString& folder = qtTranslationsFolder());
};

}  // namespace quillmere
