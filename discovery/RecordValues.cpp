/*
 * Reads loosely typed JSON members without failing. The record functions look a member up and
 * treat null much like a missing one, then hand numbers to integerValue, which converts by JSON
 * type and clamps to the 64-bit range. Text goes through its own digit parser, so a number sent as
 * a string is read too.
 */
#include "discovery/RecordValues.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace kova {

namespace {

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// Stops at the first character that is not a digit: " -12ab" gives -12 and "abc" gives 0.
long long integerFromText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate negatively so that the minimum value fits.
    long long acc = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With acc at
        // -922337203685477580, digit 8 passes and lands exactly on kMin, while digit 9 makes the
        // bound -922337203685477579 and saturates.
        if (acc < (kMin + digit) / 10) return negative ? kMin : kMax;
        acc = acc * 10 - digit;
    }
    if (negative) return acc;
    // kMin has no positive counterpart, so the text 9223372036854775808 becomes kMax.
    return acc == kMin ? kMax : -acc;
}

}  // namespace

long long integerValue(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<long long>();
        case Json::value_t::number_unsigned: {
            auto u = value.get<unsigned long long>();
            return u > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(u);
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (std::isnan(d)) return 0;
            // The literal is 2^63, one above kMax, which a double cannot hold exactly. Casting a
            // double outside the range is undefined, so both ends are cut off first.
            if (d >= 9.2233720368547758e18) return kMax;
            if (d <= -9.2233720368547758e18) return kMin;
            return static_cast<long long>(d);
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::string:
            return integerFromText(value.get_ref<const std::string&>());
        default:
            return 0;
    }
}

bool recordHas(const Json& object, std::string_view key) {
    const Json* member = jsonMember(object, key);
    return member && !member->is_null();
}

long long recordInteger(const Json& object, std::string_view key, long long fallback) {
    const Json* member = jsonMember(object, key);
    // The fallback covers only missing or null members; unreadable text still gives 0.
    if (!member || member->is_null()) return fallback;
    return integerValue(*member);
}

std::optional<std::string> recordText(const Json& object, std::string_view key) {
    return jsonString(object, key);
}

std::optional<std::string> recordNonEmptyText(const Json& object, std::string_view key) {
    auto text = jsonString(object, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

bool recordFlag(const Json& object, std::string_view key) {
    const Json* member = jsonMember(object, key);
    if (!member) return false;
    if (member->is_boolean()) return member->get<bool>();
    // Compared as a double so that 0.5 counts as set; text such as "1" does not.
    if (member->is_number()) return member->get<double>() != 0;
    return false;
}

std::optional<std::string> recordValueText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer() || value.is_number_unsigned())
        return std::to_string(integerValue(value));
    if (value.is_number_float()) return serializeJson(value);
    return std::nullopt;
}

}  // namespace kova
