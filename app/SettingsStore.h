// The application folder and its settings file. Every read parses the file and every
// update rewrites it, so the file is always the truth; nothing is kept in memory.
// Main queue only.
#pragma once

#include <optional>
#include <string>

#include "core/Json.h"

namespace kova {

class SettingsStore {
  public:
    // `dataHome` is the per-user data folder ($XDG_DATA_HOME); the application folder
    // is "KOVA" inside it.
    explicit SettingsStore(std::string dataHome);

    // The application folder, created (with parents) when missing; a failure to
    // create it is ignored.
    std::string applicationSupportDirectory() const;
    std::string settingsPath() const;
    std::string savedProfilePath() const;

    // The whole settings object; empty when the file is missing, unreadable, not JSON,
    // or not an object.
    Json loadSettings() const;
    // Pretty-printed, atomically. A value that cannot be serialised writes nothing;
    // write errors are ignored.
    void saveSettings(const Json& settings) const;
    std::optional<Json> getSetting(const std::string& key) const;
    // No value removes the key. Other keys are kept.
    void updateSetting(const std::string& key, const std::optional<Json>& value) const;

  private:
    std::string folder_;
};

}  // namespace kova
