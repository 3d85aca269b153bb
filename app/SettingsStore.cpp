/*
 * Keeps the settings as one JSON object on disk and gives out the paths used for storage. Both
 * file paths go through applicationSupportDirectory(), so asking for one also creates the folder.
 * An update loads the whole object, changes one key and saves it all, so updates must not overlap.
 */
#include "app/SettingsStore.h"

#include "core/Files.h"

namespace kova {

SettingsStore::SettingsStore(std::string dataHome) : folder_(joinPath(dataHome, "KOVA")) {}

std::string SettingsStore::applicationSupportDirectory() const {
    // Checked on each request, so a folder deleted while the application runs comes back; 0700
    // keeps other users out.
    if (!fileExists(folder_)) makeDirectories(folder_, 0700);
    return folder_;
}

std::string SettingsStore::settingsPath() const {
    return joinPath(applicationSupportDirectory(), "settings.json");
}

std::string SettingsStore::savedProfilePath() const {
    return joinPath(applicationSupportDirectory(), "profile.ovpn");
}

Json SettingsStore::loadSettings() const {
    auto text = readFile(settingsPath());
    if (!text) return Json::object();
    auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_object()) return Json::object();
    // The object sits inside the parse result, so without the move it would be copied.
    return std::move(*parsed);
}

void SettingsStore::saveSettings(const Json& settings) const {
    auto text = serializeJson(settings, 2);
    if (!text) return;
    (void)writeFileAtomically(settingsPath(), *text + "\n", 0600);
}

std::optional<Json> SettingsStore::getSetting(const std::string& key) const {
    Json settings = loadSettings();
    if (auto it = settings.find(key); it != settings.end()) return *it;
    return std::nullopt;
}

void SettingsStore::updateSetting(const std::string& key, const std::optional<Json>& value) const {
    Json settings = loadSettings();
    if (value) {
        settings[key] = *value;
    } else {
        settings.erase(key);
    }
    saveSettings(settings);
}

}  // namespace kova
