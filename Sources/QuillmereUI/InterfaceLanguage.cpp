#include "QuillmereUI/InterfaceLanguage.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace quillmere {

QLocale InterfaceLanguage::locale() { return QLocale(QLocale::Japanese, QLocale::Japan); }

QString InterfaceLanguage::qtTranslationsFolder() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

bool InterfaceLanguage::install(QCoreApplication& application, const QString& folder) {
    QLocale::setDefault(locale());
    // "qtbase" holds the widgets' texts and "qtmultimedia" the sound output's; "qt" is only a
    // meta catalogue that names them.
    bool base = false;
    for (const char* catalogue : {"qtbase", "qtmultimedia"}) {
        auto* translator = new QTranslator(&application);
        if (translator->load(locale(), catalogue, "_", folder) &&
            QCoreApplication::installTranslator(translator)) {
            base = base || QString(catalogue) == "qtbase";
        } else {
            delete translator;
        }
    }
    return base;
}

}  // namespace quillmere
