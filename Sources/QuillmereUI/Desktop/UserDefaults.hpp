#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace quillmere {

/// The few user-interface preferences kept outside the library (whether the summary panel is
/// shown, the split views' column frames), in the user's settings file. One object is shared by
/// every view that reads a key, so that a change made in one view reaches the others.
class UserDefaults : public QObject {
    Q_OBJECT

public:
    /// Over `settings`; the defaults of the process when none is given.
    explicit UserDefaults(std::unique_ptr<QSettings> settings = {}, QObject* parent = nullptr);
    ~UserDefaults() override;

    /// The object of the process, over the application's own settings file.
    static UserDefaults& standard();

    /// The Boolean stored under `key`, `fallback` when none is.
    bool boolValue(const QString& key, bool fallback = false) const;
    /// Stores it; announces `changed(key)` when the stored value changes.
    void setBool(const QString& key, bool value);

    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    QStringList keys() const;
    void remove(const QString& key);

signals:
    void changed(const QString& key);

private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace quillmere
