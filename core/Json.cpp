/*
 * Turns text into JSON values and back within bounds, reporting refusals through return values.
 * Reading compares the byte count first, then runs the library's SAX parser into a builder that
 * counts open arrays and objects and aborts at the first level too many. Writing walks the value
 * for excess depth and non-finite numbers before dumping it. The typed reads share one member
 * lookup, so an absent key, a value of another type and a parent that is not an object all give
 * the same empty result.
 */
#include "core/Json.h"

#include <cmath>
#include <utility>
#include <vector>

namespace kova {

namespace {

// The library's tree builder with a depth bound: refusing a level stops the parse
// right there, so no deep tree is ever built.
class BoundedDomBuilder {
  public:
    // The false switches off exceptions in the library's builder, so a syntax error comes back as
    // a false return from the parse.
    BoundedDomBuilder(Json& root, int maxDepth) : dom_(root, false), maxDepth_(maxDepth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return dom_.number_float(v, s);
    }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    // enter() must run first: when it refuses, the library's builder never sees the new level, and
    // the false return ends the parse.
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);
    }

    bool tooDeep() const { return tooDeep_; }

  private:
    // Counts a level on opening; the end callbacks take it off again, so siblings do not add up.
    // With a maximum of 64, the 64th nested array passes and the 65th brings depth_ to 65 and is
    // refused.
    bool enter() {
        if (++depth_ <= maxDepth_) return true;
        tooDeep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int maxDepth_;
    int depth_ = 0;
    bool tooDeep_ = false;
};

// Iterative, so that a value built by code (not parsed) cannot overflow the stack here.
bool serialisableShape(const Json& root, int maxDepth) {
    // Each entry pairs a value with its level, the root being 1 as in the parser's count. The
    // pointers stay valid because nothing here changes the tree.
    std::vector<std::pair<const Json*, int>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        // dump() would write such a number as null without an error, so it has to be caught here.
        if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
        if (!v->is_structured()) continue;
        if (depth > maxDepth) return false;
        for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
    }
    return true;
}

Error jsonError(long code, std::string message) {
    return Error{kJsonErrorDomain, code, std::move(message)};
}

}  // namespace

Result<Json> readJsonDocument(std::string_view text, const JsonLimits& limits) {
    if (text.size() > limits.maxBytes) {
        return jsonError(kJsonErrorTooLarge, "document too large (" + std::to_string(text.size()) +
                                                 " bytes, limit " +
                                                 std::to_string(limits.maxBytes) + ")");
    }
    Json value;
    BoundedDomBuilder builder(value, limits.maxDepth);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    // Tested before ok, because a refused level also makes the parse return false and would
    // otherwise be reported as invalid JSON.
    if (builder.tooDeep()) {
        return jsonError(kJsonErrorTooDeep, "document nested deeper than " +
                                                std::to_string(limits.maxDepth) + " levels");
    }
    if (!ok || value.is_discarded()) return jsonError(kJsonErrorInvalid, "not valid JSON");
    return value;
}

std::optional<Json> parseJson(std::string_view text, const JsonLimits& limits) {
    auto document = readJsonDocument(text, limits);
    if (!document) return std::nullopt;
    return std::move(document.value());
}

std::optional<std::string> serializeJson(const Json& value, int indent) {
    // Has to come before dump(), which recurses once per level.
    if (!serialisableShape(value, JsonLimits{}.maxDepth)) return std::nullopt;
    try {
        // The strict handler throws on a string that is not valid UTF-8 instead of replacing or
        // dropping bytes; the catch turns that into an empty result.
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// The result points into the given object, so it holds only while that object lives and the member
// is neither removed nor replaced.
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
        // The bounds lie just inside the range of long long (about 9.22e18), since casting a
        // double beyond it is undefined. The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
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
