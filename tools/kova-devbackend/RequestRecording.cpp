/*
 * Turns an HTTP request into a record that can be kept and shown, and such a record into JSON.
 * Header names are lowercased first, since both the skip list and the secret check compare
 * lowercase text. The body goes through redaction, then the cut, then escaping: a cut document
 * would no longer parse for redaction, and a cut can split a character that escaping must then
 * handle. The functions share no state, so the caller decides where records are stored and how
 * many are kept.
 */
#include "tools/kova-devbackend/RequestRecording.h"

#include <algorithm>
#include <cctype>

namespace kova::devbackend {

namespace {

// JSON bodies larger than this are not parsed for redaction, only cut.
constexpr std::size_t kMaxRedactedBody = 1024 * 1024;

std::string lowered(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F have to
    // pass through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Compares exactly, so the caller must pass a name that is already lowercase.
bool isSecretHeader(const std::string& lowerName) {
    return lowerName == "x-auth-token" || lowerName == "authorization" ||
           lowerName == "proxy-authorization" || lowerName == "cookie";
}

// Matches anywhere in the key and in any case, so "newPassword" and "access_token" both count.
bool isSecretKey(const std::string& key) {
    const std::string lower = lowered(key);
    return lower.find("password") != std::string::npos ||
           lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
}

// True when something was replaced.
bool redactJson(Json& value) {
    bool redacted = false;
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (isSecretKey(key)) {
                // The whole value is replaced whatever its type, so an object or array under a
                // secret key is not searched further.
                member = kRedacted;
                redacted = true;
            } else {
                // The recursive call stands before the "||" on purpose: the other way round, one
                // earlier hit would skip the remaining members and leave them unredacted.
                redacted = redactJson(member) || redacted;
            }
        }
    } else if (value.is_array()) {
        for (Json& member : value) redacted = redactJson(member) || redacted;
    }
    return redacted;
}

// The length of the valid UTF-8 sequence starting text[at], or 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // These bounds apply to the second byte only, where some lead bytes allow a narrower range;
    // later bytes take the full 0x80 to 0xBF. For example E0 80 80 fails because 0x80 is below
    // 0xA0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end when a sequence is
    // cut off.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string escapeNonUtf8(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (std::size_t length = sequenceLength(text, at)) {
            escaped.append(text.substr(at, length));
            at += length;
            continue;
        }
        // Only one byte is consumed on failure, so a valid sequence starting at the next byte is
        // still found. The byte 0xE9 before a plain "a" becomes the four characters \xE9, followed
        // by "a".
        const auto value = static_cast<unsigned char>(text[at++]);
        escaped += "\\x";
        escaped += kHex[value >> 4];
        escaped += kHex[value & 0xF];
    }
    return escaped;
}

RecordedRequest recordRequest(const httplib::Request& req, const RecordingLimits& limits) {
    RecordedRequest recorded;
    recorded.method = escapeNonUtf8(req.method);
    recorded.target = escapeNonUtf8(req.target);
    recorded.path = escapeNonUtf8(req.path);
    auto question = req.target.find('?');
    if (question != std::string::npos) {
        recorded.query = escapeNonUtf8(std::string_view(req.target).substr(question + 1));
    }
    for (const auto& [name, value] : req.headers) {
        const std::string lower = lowered(name);
        // The library adds the peer's address and port as headers of its own.
        if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
            lower == "local_port") {
            continue;
        }
        // The name is the key, so when a header is repeated the value visited last is the one
        // kept.
        recorded.headers[escapeNonUtf8(lower)] =
            limits.redactSecrets && isSecretHeader(lower) ? kRedacted : escapeNonUtf8(value);
    }

    // Taken from the full body, so a record still shows the real size after the cut.
    recorded.bodySize = req.body.size();
    std::string body = req.body.substr(0, std::min(req.body.size(), kMaxRedactedBody));
    if (limits.redactSecrets && body.size() == req.body.size()) {
        // The text is written anew only when something was redacted; other bodies keep their own
        // spacing and key order. If writing fails, the marker stands in for the whole body.
        if (auto document = parseJson(body); document && redactJson(*document)) {
            body = serializeJson(*document).value_or(kRedacted);
        }
    }
    // The limit counts raw bytes before escaping, so the stored text can be longer: each invalid
    // byte grows to four characters.
    if (body.size() > limits.maxBodyBytes) body.resize(limits.maxBodyBytes);
    recorded.body = escapeNonUtf8(body);
    recorded.remoteAddress = escapeNonUtf8(req.remote_addr);
    return recorded;
}

Json requestJson(const RecordedRequest& r) {
    return Json{{"method", r.method},      {"target", r.target},
                {"path", r.path},          {"query", r.query},
                {"headers", r.headers},    {"body", r.body},
                {"body_size", r.bodySize}, {"remote_address", r.remoteAddress}};
}

}  // namespace kova::devbackend
