// User defaults kept in one JSON object file (for the app: $XDG_CONFIG_HOME/kova/
// preferences.json). Every change is written through atomically. A file that is
// not a JSON object reads as empty and is moved aside (".corrupt") before the
// first write, so nothing is silently lost.
#pragma once

#include <mutex>
#include <string>

#include "core/UserDefaults.h"

namespace kova {

class JsonFileUserDefaults final : public UserDefaults {
  public:
    explicit JsonFileUserDefaults(std::string path);

    // The preferences file below $XDG_CONFIG_HOME (default ~/.config).
    static std::string defaultPath();

    std::optional<Json> object(std::string_view key) const override;
    void set(std::string_view key, Json value) override;
    void remove(std::string_view key) override;
    void registerDefaults(const Json& defaults) override;
    void flush() override;

    const std::string& path() const { return path_; }

  private:
    void load();
    void writeLocked();

    std::string path_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    Json defaults_ = Json::object();
    bool corruptPending_ = false;
};

}  // namespace kova
