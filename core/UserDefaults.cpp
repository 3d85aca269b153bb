/*
 * Converts loosely typed JSON values into the type a caller asks for, and holds a store kept in
 * memory. The typed reads rest on the virtual object(), so an implementation supplies the lookup
 * and inherits the conversions. The memory store looks at set values before registered defaults
 * and keeps the two apart, so removing a value uncovers its default again.
 */
#include "core/UserDefaults.h"

#include <climits>
#include <cmath>

namespace kova {

bool UserDefaults::boolValue(std::string_view key, bool fallback) const {
    auto v = object(key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        // The match is exact and case-sensitive: another string, such as "TRUE" or "on", reads as
        // false and not as the fallback.
        return s == "1" || s == "true" || s == "YES" || s == "yes";
    }
    return fallback;
}

long long UserDefaults::integer(std::string_view key, long long fallback) const {
    auto v = object(key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    // Comes before is_number_integer(), which is true for unsigned values too and would let 2^63
    // turn into a negative number.
    if (v->is_number_unsigned()) {
        const auto u = v->get<unsigned long long>();
        return u <= static_cast<unsigned long long>(LLONG_MAX) ? static_cast<long long>(u)
                                                               : fallback;
    }
    if (v->is_number_integer()) return v->get<long long>();
    // A number the type cannot hold (or NaN) reads like a value of another type.
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The limits lie just inside the range of long long, so the cast is defined. It drops the
        // fraction: 2.9 gives 2 and -2.9 gives -2.
        return std::isfinite(d) && d > -9.2e18 && d < 9.2e18 ? static_cast<long long>(d) : fallback;
    }
    return fallback;
}

double UserDefaults::doubleValue(std::string_view key, double fallback) const {
    auto v = object(key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_number()) return v->get<double>();
    return fallback;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto v = object(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<Json> MemoryUserDefaults::object(std::string_view key) const {
    if (auto it = values_.find(key); it != values_.end()) return *it;
    if (auto it = defaults_.find(key); it != defaults_.end()) return *it;
    return std::nullopt;
}

void MemoryUserDefaults::set(std::string_view key, Json value) {
    values_[std::string(key)] = std::move(value);
}

void MemoryUserDefaults::remove(std::string_view key) {
    values_.erase(std::string(key));
}

void MemoryUserDefaults::registerDefaults(const Json& defaults) {
    // For a key registered twice the later default wins; anything but an object is ignored.
    if (defaults.is_object()) defaults_.update(defaults);
}

}  // namespace kova
