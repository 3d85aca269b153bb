/*
 * Turns directory text into owned ServerRecord values and keeps the remaining top-level members as
 * Json. Each entry point ends in withDocument, which bounds size and depth, parses with simdjson
 * and passes the root element to a callback; readList and readRecord then walk the entries and
 * give each known key to a small typed reader. Json values take the same path by being serialised
 * and parsed again, so one set of field rules serves both. Elements and string views point into
 * the parser, which lives only as long as withDocument runs, so callbacks must return copies. A
 * bad field costs that field, while a bad document costs the whole result.
 */
#include "discovery/ServerRecordReader.h"

#include <simdjson.h>

#include <cmath>
#include <limits>

#include "discovery/KeyMaterial.h"
#include "discovery/Kven.h"

namespace kova {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

// Callers check the type first. The views are copied out of the temporary results.
std::string_view textOf(element value) {
    return value.get_string().value_unsafe();
}
// Has the same precondition as textOf: value_unsafe skips the error check, so calling this on an
// element that is not an array reads a meaningless result.
simdjson::dom::array arrayOf(element value) {
    return value.get_array().value_unsafe();
}
simdjson::dom::object objectOf(element value) {
    return value.get_object().value_unsafe();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A whole decimal integer with optional surrounding blanks and sign; saturates.
std::optional<long long> integerFromText(std::string_view text) {
    // Blanks are trimmed from both ends only. " -7 " gives -7, while "- 7" and "4 43" fail at the
    // inner blank in the digit loop.
    std::size_t i = 0, end = text.size();
    while (i < end && isBlank(text[i])) ++i;
    while (end > i && isBlank(text[end - 1])) --end;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Reached for empty text, for blanks alone and for a lone sign: none of them holds a digit, so
    // none is a number.
    if (i == end) return std::nullopt;
    // Accumulated negatively so that the minimum fits.
    long long acc = 0;
    bool saturated = false;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const int digit = text[i] - '0';
        // Tests for overflow before multiplying, because signed overflow is undefined. With acc at
        // -922337203685477580, digit 8 passes and lands exactly on kMin; digit 9 makes the bound
        // -922337203685477579, which acc is below, so the value saturates.
        if (saturated || acc < (kMin + digit) / 10) {
            saturated = true;
            // The loop goes on after saturation so that the remaining characters are still
            // checked: a long run of digits ending in "x" is absent, not kMax.
            continue;
        }
        acc = acc * 10 - digit;
    }
    if (saturated) return negative ? kMin : kMax;
    if (negative) return acc;
    // kMin has no positive counterpart, so negating it would overflow. "9223372036854775808"
    // accumulates to kMin and is returned as kMax.
    return acc == kMin ? kMax : -acc;
}

// Numbers beyond 64 bits saturate; a fraction is cut; a non-finite number is none.
long long integerFromUnsigned(std::uint64_t u) {
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<long long>(u);
}

std::optional<long long> integerFromDouble(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    // The constant is 2^63 as a double, one above kMax, since kMax itself has no exact double. The
    // range must be settled before the cast below, which is undefined for values that do not fit.
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<long long>(d);
}

// The shared reading behind every integer field. Booleans, arrays and objects give none, and a
// text goes through the same whole-number rule whichever field it belongs to.
std::optional<long long> readInteger(element value) {
    switch (value.type()) {
        case element_type::INT64:
            return value.get_int64().value_unsafe();
        case element_type::UINT64:
            return integerFromUnsigned(value.get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return integerFromDouble(value.get_double().value_unsafe());
        case element_type::STRING:
            return integerFromText(textOf(value));
        default:
            return std::nullopt;
    }
}

std::optional<std::int32_t> readInt32(element value) {
    const auto n = readInteger(value);
    // Out of range means absent, not wrapped: a plain cast would turn 4294967297 into 1. Values
    // that readInteger saturated to 64 bits fail here too.
    if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
        *n > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

// Texts are not interpreted, so "true" and "1" in quotes both read as false. A wrong type is
// indistinguishable from an explicit false.
bool readFlag(element value) {
    switch (value.type()) {
        case element_type::BOOL:
            return value.get_bool().value_unsafe();
        case element_type::INT64:
            return value.get_int64().value_unsafe() != 0;
        case element_type::UINT64:
            return value.get_uint64().value_unsafe() != 0;
        case element_type::DOUBLE:
            return value.get_double().value_unsafe() != 0;
        default:
            return false;
    }
}

std::optional<std::string> readText(element value) {
    if (value.type() != element_type::STRING) return std::nullopt;
    return std::string(textOf(value));
}

// A value written as one word of a configuration line: a line break or blank in it
// could add directives of its own.
bool isWord(std::string_view text) {
    if (text.empty()) return false;
    // The unsigned type matters: where char is signed, bytes of 0x80 and above would be negative,
    // compare below 0x20 and make every non-ASCII word fail.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> readWord(element value) {
    if (value.type() != element_type::STRING) return std::nullopt;
    const std::string_view text = textOf(value);
    if (!isWord(text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::vector<std::string>> readProtocols(element value) {
    if (value.type() == element_type::STRING) {
        // A lone protocol instead of a list means that one protocol.
        std::vector<std::string> one;
        if (auto word = readWord(value)) one.push_back(std::move(*word));
        // An unusable lone word gives an empty list, not none; the same happens below when every
        // item of an array is dropped. None is left for values that are neither text nor array.
        return one;
    }
    if (value.type() != element_type::ARRAY) return std::nullopt;
    std::vector<std::string> out;
    for (element item : arrayOf(value)) {
        if (auto word = readWord(item)) out.push_back(std::move(*word));
    }
    return out;
}

// Key material goes between inline-block tags of a configuration: a text that could
// close or open a block there (or holds a NUL) is absent, like a host with a line break.
std::optional<std::string> readKeyText(element value) {
    auto text = readText(value);
    // Refuses the whole text instead of cutting out the offending part, so a key is either exactly
    // as received or absent.
    if (text && !isSafeKeyMaterial(*text)) return std::nullopt;
    return text;
}

std::optional<ServerKeyMaterial> readKeyMaterial(element value) {
    if (value.type() != element_type::OBJECT) return std::nullopt;
    // Items are judged separately: a rejected "cert" leaves "ca" and "key" in place, and unknown
    // members are ignored. An object without one usable item still gives a present
    // ServerKeyMaterial with all four items absent.
    ServerKeyMaterial pki;
    for (auto field : objectOf(value)) {
        const std::string_view key = field.key;
        if (key == "ca") {
            pki.ca = readKeyText(field.value);
        } else if (key == "cert") {
            pki.cert = readKeyText(field.value);
        } else if (key == "key") {
            pki.key = readKeyText(field.value);
        } else if (key == "tls_crypt") {
            pki.tlsCrypt = readKeyText(field.value);
        }
    }
    return pki;
}

// Members are taken in order, so a repeated key's last value wins, as in every other
// JSON document this application reads.
ServerRecord readRecord(simdjson::dom::object entry) {
    ServerFields f;
    for (auto field : entry) {
        const std::string_view key = field.key;
        const element value = field.value;
        if (value.type() == element_type::NULL_VALUE) {
            // null means absent, even after an earlier value of the same key.
            if (key == "priority")
                f.priority = 999;
            else if (key == "id")
                f.id.reset();
            else if (key == "port")
                f.port.reset();
            else if (key == "secret")
                f.secret.reset();
            else if (key == "ballast")
                f.ballast.reset();
            else if (key == "proto")
                f.proto.reset();
            continue;
        }
        // The first letter narrows the string comparisons to a few per member. An empty key has no
        // first character to read, so it is mapped to NUL and falls to default, where unknown keys
        // are ignored as well.
        switch (key.size() ? key[0] : '\0') {
            case 'b':
                if (key == "ballast") f.ballast = readInt32(value);
                break;
            case 'c':
                if (key == "country")
                    f.country = readText(value);
                else if (key == "censored")
                    f.censored = readFlag(value);
                break;
            case 'e':
                if (key == "exit_ipv4")
                    f.exitIpv4 = readText(value);
                else if (key == "exit_ipv6")
                    f.exitIpv6 = readText(value);
                break;
            case 'h':
                if (key == "host")
                    f.host = readWord(value);
                else if (key == "host6")
                    f.host6 = readWord(value);
                break;
            case 'i':
                if (key == "id")
                    f.id = readInteger(value);
                else if (key == "imported")
                    f.imported = readFlag(value);
                break;
            case 'l':
                if (key == "load") f.load = readInteger(value);
                break;
            case 'n':
                if (key == "name") f.name = readText(value);
                break;
            case 'p':
                if (key == "port")
                    f.port = readInteger(value);
                else if (key == "proto")
                    f.proto = readProtocols(value);
                else if (key == "priority")
                    f.priority = readInteger(value).value_or(999);
                else if (key == "personal")
                    f.personal = readFlag(value);
                else if (key == "pki")
                    f.pki = readKeyMaterial(value);
                else if (key == "profile")
                    f.profile = readText(value);
                break;
            case 's':
                if (key == "secret") f.secret = readInt32(value);
                break;
            default:
                break;
        }
    }
    return ServerRecord(std::move(f));
}

ServerList readList(simdjson::dom::array entries) {
    ServerList out;
    out.reserve(entries.size());
    for (element entry : entries) {
        // The type check must come first, since passing the element to readRecord converts it to
        // an object. Entries that are skipped leave no gap, and the others keep their order.
        if (entry.type() == element_type::OBJECT) out.push_back(readRecord(entry));
    }
    return out;
}

// Everything outside "servers" is small and kept as it is.
Json toJson(element value) {
    switch (value.type()) {
        case element_type::OBJECT: {
            Json out = Json::object();
            // Assignment through the key lets a repeated member's last value win. The recursion
            // needs no depth check of its own, because the parser has already refused anything
            // nested beyond kMaxDirectoryDepth.
            for (auto field : objectOf(value)) out[std::string(field.key)] = toJson(field.value);
            return out;
        }
        case element_type::ARRAY: {
            Json out = Json::array();
            for (element item : arrayOf(value)) out.push_back(toJson(item));
            return out;
        }
        case element_type::STRING:
            return std::string(textOf(value));
        case element_type::INT64:
            return value.get_int64().value_unsafe();
        case element_type::UINT64:
            return value.get_uint64().value_unsafe();
        case element_type::DOUBLE:
            return value.get_double().value_unsafe();
        case element_type::BOOL:
            return value.get_bool().value_unsafe();
        case element_type::NULL_VALUE:
            return nullptr;
    }
    return nullptr;
}

// Parses with a fresh parser whose depth is bounded. The text is copied into padded
// storage by the parser. Integers beyond 64 bits are the one thing the fast parser
// refuses that JSON allows; such a document is normalised through the general reader
// (which reads them as floating-point numbers) and parsed again.
template <class Use>
auto withDocument(std::string_view text, Use use) -> decltype(use(element())) {
    if (text.size() > kMaxDirectoryBytes) return {};
    // The parser owns the memory behind root, so it has to outlive the call to use. Being local,
    // it also keeps concurrent calls from sharing state.
    simdjson::dom::parser parser(kMaxDirectoryBytes);
    // Allocating before the parse is what applies the depth limit. A non-zero error code, such as
    // failed allocation, ends in the empty result.
    if (parser.allocate(text.size(), kMaxDirectoryDepth)) return {};
    element root;
    auto error = parser.parse(text.data(), text.size()).get(root);
    // For example, a port of 18446744073709551616 comes back from the general reader as a
    // floating-point number, parses on the second attempt, and integerFromDouble then saturates it
    // to kMax.
    if (error == simdjson::NUMBER_ERROR) {
        const auto general = parseJson(text);
        if (!general) return {};
        const auto normal = serializeJson(*general);
        // The rewritten text can be longer than the original, so the size limit and the allocation
        // are both repeated for it.
        if (!normal || normal->size() > kMaxDirectoryBytes) return {};
        if (parser.allocate(normal->size(), kMaxDirectoryDepth)) return {};
        error = parser.parse(normal->data(), normal->size()).get(root);
    }
    // Checks whichever parse ran last, so a failure of the second attempt is refused just like a
    // failure of the first.
    if (error) return {};
    return use(root);
}

}  // namespace

std::optional<ServerDirectory> readServerDirectory(std::string_view text) {
    return withDocument(text, [](element root) -> std::optional<ServerDirectory> {
        // Only the root's type can refuse a well-formed document. An object without "servers", or
        // with one that is not an array, still gives a directory, with an empty list;
        // kova_directoryHasServers tells these apart.
        if (root.type() != element_type::OBJECT) return std::nullopt;
        ServerDirectory directory;
        for (auto field : objectOf(root)) {
            if (field.key == "servers") {
                directory.servers = field.value.type() == element_type::ARRAY
                                        ? readList(arrayOf(field.value))
                                        : ServerList{};
            } else {
                directory.document[std::string(field.key)] = toJson(field.value);
            }
        }
        return directory;
    });
}

std::optional<ServerDirectory> kova_decryptAndParseDirectory(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Whatever temporary the inner call returns lasts until this full expression ends, and the
    // directory holds copies, so nothing refers to the plain text afterwards.
    return readServerDirectory(kova_decryptProfile(text));
}

// The counterpart of readInteger for Json values. It shares the conversion helpers, so saturation,
// cut fractions and text handling match those of record fields.
std::optional<long long> jsonIntegerValue(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<long long>();
        case Json::value_t::number_unsigned:
            return integerFromUnsigned(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return integerFromDouble(value.get<double>());
        case Json::value_t::string:
            return integerFromText(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

std::optional<ServerRecord> serverRecordFromJson(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto text = serializeJson(entry);
    if (!text) return std::nullopt;
    return withDocument(*text, [](element root) -> std::optional<ServerRecord> {
        // objectOf is used without a type check because the text was serialised from a value
        // already known to be an object.
        return readRecord(objectOf(root));
    });
}

ServerList serverListFromJson(const Json& entries) {
    if (!entries.is_array()) return {};
    const auto text = serializeJson(entries);
    if (!text) return {};
    // A failed parse and an empty array both end as an empty list, so callers cannot tell them
    // apart.
    return withDocument(
               *text,
               [](element root) -> std::optional<ServerList> { return readList(arrayOf(root)); })
        .value_or(ServerList{});
}

bool kova_directoryHasServers(const std::optional<ServerDirectory>& directory) {
    return directory && !directory->servers.empty();
}

}  // namespace kova
