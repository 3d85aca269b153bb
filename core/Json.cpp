#include "core/Json.h"

#include <cmath>

namespace kova {

namespace {
bool hasNonFiniteNumber(const Json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (v.is_structured()) {
        for (const auto& child : v) {
            if (hasNonFiniteNumber(child)) return true;
        }
    }
    return false;
}
}  // namespace

std::optional<Json> parseJson(std::string_view text) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> serializeJson(const Json& value, int indent) {
    if (hasNonFiniteNumber(value)) return std::nullopt;
    try {
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

const Json* jsonMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> jsonString(const Json& object, std::string_view key) {
    const Json* v = jsonMember(object, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<double> jsonNumber(const Json& object, std::string_view key) {
    const Json* v = jsonMember(object, key);
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

std::optional<long long> jsonInteger(const Json& object, std::string_view key) {
    const Json* v = jsonMember(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<bool> jsonBool(const Json& object, std::string_view key) {
    const Json* v = jsonMember(object, key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

}  // namespace kova
