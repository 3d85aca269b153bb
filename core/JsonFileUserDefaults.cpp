/*
 * Keeps stored values and registered defaults as two JSON objects under one mutex. Lookups try the
 * stored values first, and only those are written to the file.
 */
#include "core/JsonFileUserDefaults.h"

#include <cstdio>
#include <cstdlib>

#include "core/Files.h"
#include "core/XdgPaths.h"

namespace kova {

JsonFileUserDefaults::JsonFileUserDefaults(std::string path) : path_(std::move(path)) {
    load();
}

std::string JsonFileUserDefaults::defaultPath() {
    return joinPath(joinPath(xdgConfigHome(), "kova"), "preferences.json");
}

// Runs from the constructor without the lock, as no other thread can hold the object yet.
void JsonFileUserDefaults::load() {
    auto text = readFile(path_);
    if (!text) return;
    auto parsed = parseJson(*text);
    if (parsed && parsed->is_object()) {
        values_ = std::move(*parsed);
    } else {
        corruptPending_ = true;
    }
}

std::optional<Json> JsonFileUserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return *it;
    if (auto it = defaults_.find(key); it != defaults_.end()) return *it;
    return std::nullopt;
}

void JsonFileUserDefaults::set(std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    // Works on a copy, so a value that cannot be serialised leaves both memory and file as they
    // were.
    Json next = values_;
    next[std::string(key)] = std::move(value);
    if (!serializeJson(next)) return;  // not representable: keep what we have
    values_ = std::move(next);
    writeLocked();
}

void JsonFileUserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Removing a key that is not stored skips the write. A registered default for a removed key
    // shows through again.
    if (values_.erase(std::string(key)) == 0) return;
    writeLocked();
}

void JsonFileUserDefaults::registerDefaults(const Json& defaults) {
    std::lock_guard lock(mutex_);
    if (defaults.is_object()) defaults_.update(defaults);
}

void JsonFileUserDefaults::flush() {
    std::lock_guard lock(mutex_);
    writeLocked();
}

// The caller must hold mutex_, which is not recursive.
void JsonFileUserDefaults::writeLocked() {
    auto text = serializeJson(values_, 2);
    if (!text) return;
    auto slash = path_.rfind('/');
    if (slash != std::string::npos) makeDirectories(path_.substr(0, slash), 0700);
    // The rename must precede the write, which would replace the old file.
    if (corruptPending_) {
        // Keep the unreadable file for the user instead of overwriting it.
        std::rename(path_.c_str(), (path_ + ".corrupt").c_str());
        corruptPending_ = false;
    }
    (void)writeFileAtomically(path_, *text, 0600);
}

}  // namespace kova
