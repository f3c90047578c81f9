/*
 * Wraps QSettings and adds change notices. Both setters and remove write, sync and only then emit
 * changed, so a listener that reads the key back finds the new state.
 */
#include "QuillmereUI/Desktop/UserDefaults.hpp"

#include <QSettings>

namespace quillmere {

UserDefaults::UserDefaults(std::unique_ptr<QSettings> settings, QObject* parent)
    : QObject(parent), settings_(settings ? std::move(settings) : std::make_unique<QSettings>()) {}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() {
    // Built on the first call. The default QSettings takes the application's organization and name
    // at that moment, so they must be set earlier.
    static UserDefaults defaults;
    return defaults;
}

bool UserDefaults::boolValue(const QString& key, bool fallback) const {
    const QVariant stored = settings_->value(key);
    if (!stored.isValid())
        return fallback;
    // The settings file keeps Booleans as text; anything but a clear yes counts as no.
    const QString text = stored.toString().toLower();
    return text == "true" || text == "1";
}

void UserDefaults::setBool(const QString& key, bool value) {
    // boolValue gives false for a missing key as well, so storing the first false is announced
    // only thanks to this check.
    const bool had = settings_->contains(key);
    const bool before = boolValue(key);
    settings_->setValue(key, value);
    settings_->sync();
    if (!had || before != value)
        emit changed(key);
}

QVariant UserDefaults::value(const QString& key) const { return settings_->value(key); }

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    // An equal value is neither written nor announced, which also stops listeners that store the
    // same value again from looping.
    if (settings_->value(key) == value)
        return;
    settings_->setValue(key, value);
    settings_->sync();
    emit changed(key);
}

QStringList UserDefaults::keys() const { return settings_->allKeys(); }

void UserDefaults::remove(const QString& key) {
    if (!settings_->contains(key))
        return;
    settings_->remove(key);
    settings_->sync();
    emit changed(key);
}

}  // namespace quillmere
