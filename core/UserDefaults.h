// User preferences ("user defaults"): typed values under string keys, with
// registered defaults that answer when nothing is stored. Main-queue use only,
// unless an implementation says otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"

namespace kova {

class UserDefaults {
  public:
    virtual ~UserDefaults() = default;

    // The stored value, else the registered default, else nothing.
    virtual std::optional<Json> object(std::string_view key) const = 0;
    virtual void set(std::string_view key, Json value) = 0;
    virtual void remove(std::string_view key) = 0;
    // Values that answer for keys with nothing stored; registering again merges.
    virtual void registerDefaults(const Json& defaults) = 0;
    // Makes every change durable. Changes are also written as they are made.
    virtual void flush() = 0;

    // Typed reads: a missing key or a value of another type reads as the fallback.
    // Numbers read as booleans (non-zero is true) and booleans as numbers.
    bool boolValue(std::string_view key, bool fallback = false) const;
    long long integer(std::string_view key, long long fallback = 0) const;
    double doubleValue(std::string_view key, double fallback = 0) const;
    std::optional<std::string> string(std::string_view key) const;
    bool contains(std::string_view key) const { return object(key).has_value(); }
};

// Kept in memory only: for tests and for runs that must not touch the user's files.
class MemoryUserDefaults final : public UserDefaults {
  public:
    std::optional<Json> object(std::string_view key) const override;
    void set(std::string_view key, Json value) override;
    void remove(std::string_view key) override;
    void registerDefaults(const Json& defaults) override;
    void flush() override {}

  private:
    Json values_ = Json::object();
    Json defaults_ = Json::object();
};

}  // namespace kova
