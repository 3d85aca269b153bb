#include "discovery/Kven.h"

#include <openssl/evp.h>

#include <cstring>
#include <numeric>
#include <utility>

namespace kova {

namespace {

constexpr std::string_view kPrefix = "KVEN";
constexpr std::uint8_t kInvalid = 0xFF;

// Base64 alphabet (RFC 4648, standard) to 6-bit values; everything else, '=' included,
// is kInvalid so that padding is only accepted where decodeBase64 expects it.
constexpr std::array<std::uint8_t, 256> makeBase64Values() {
    std::array<std::uint8_t, 256> values{};
    for (auto& v : values) v = kInvalid;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}
constexpr auto kBase64Values = makeBase64Values();

// Strict Base64 decode of a body without line breaks, mapping every decoded byte
// through `inverse` on the way out. Nothing for any malformed body.
std::optional<std::string> decodeBase64Mapped(std::string_view body, const KvenTable& inverse) {
    if (body.size() % 4 != 0) return std::nullopt;
    if (body.empty()) return std::string();
    std::size_t pad = 0;
    if (body.back() == '=') pad = body[body.size() - 2] == '=' ? 2 : 1;
    const std::size_t quads = body.size() / 4;
    std::string out(quads * 3 - pad, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(body.data());
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const std::size_t fullQuads = pad ? quads - 1 : quads;
    // One check after the loop: invalid characters have the high bit set, and the bytes
    // written meanwhile are thrown away with `out`.
    std::uint32_t bad = 0;
    for (std::size_t q = 0; q < fullQuads; ++q, in += 4, o += 3) {
        const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]],
                            c = kBase64Values[in[2]], d = kBase64Values[in[3]];
        bad |= a | b | c | d;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        o[0] = inverse[(v >> 16) & 0xFF];
        o[1] = inverse[(v >> 8) & 0xFF];
        o[2] = inverse[v & 0xFF];
    }
    if (bad & 0x80) return std::nullopt;
    if (pad) {
        const std::uint32_t a = kBase64Values[in[0]], b = kBase64Values[in[1]];
        const std::uint32_t c = pad == 1 ? kBase64Values[in[2]] : 0;
        if ((a | b | c) & 0x80) return std::nullopt;
        const std::uint32_t v = a << 18 | b << 12 | c << 6;
        o[0] = inverse[(v >> 16) & 0xFF];
        if (pad == 1) o[1] = inverse[(v >> 8) & 0xFF];
    }
    return out;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Payloads are mostly ASCII: skip eight bytes at a time when none has the high bit.
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

// The body without its line feeds and carriage returns; a view of the input when it has none.
std::string_view withoutLineBreaks(std::string_view body, std::string& storage) {
    // Two memchr scans: find_first_of with a set compares every byte against the set.
    if (!std::memchr(body.data(), '\n', body.size()) &&
        !std::memchr(body.data(), '\r', body.size()))
        return body;
    storage.resize(body.size());
    char* dst = storage.data();
    const char* p = body.data();
    const char* const end = p + body.size();
    // Wrapped bodies are long runs between single breaks: copy run by run.
    while (p < end) {
        const auto* lf =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* runEnd = lf ? lf : end;
        for (const char* q = p; q < runEnd;) {
            const auto* cr = static_cast<const char*>(
                std::memchr(q, '\r', static_cast<std::size_t>(runEnd - q)));
            const char* pieceEnd = cr ? cr : runEnd;
            std::memcpy(dst, q, static_cast<std::size_t>(pieceEnd - q));
            dst += pieceEnd - q;
            q = cr ? cr + 1 : runEnd;
        }
        p = lf ? lf + 1 : end;
    }
    storage.resize(static_cast<std::size_t>(dst - storage.data()));
    return storage;
}

}  // namespace

KvenTable kvenTable(std::uint32_t seed) {
    KvenTable table;
    std::iota(table.begin(), table.end(), std::uint8_t{0});
    std::uint32_t s = seed;
    for (int n = 256; n >= 2; --n) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // Truncating remainder of the signed value; its low byte is the index even when
        // negative (and then possibly beyond n - 1). Existing payloads depend on this.
        const std::int32_t remainder = static_cast<std::int32_t>(s) % n;
        const auto j = static_cast<std::uint8_t>(remainder);
        std::swap(table[static_cast<std::size_t>(n - 1)], table[j]);
    }
    return table;
}

KvenTable kvenInverse(const KvenTable& table) {
    KvenTable inverse{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        inverse[table[i]] = static_cast<std::uint8_t>(i);
    }
    return inverse;
}

KvenReader::KvenReader(std::uint32_t seed) : inverse_(kvenInverse(kvenTable(seed))) {}

std::string KvenReader::decrypt(std::string_view input) const {
    if (input.size() < 5 || !input.starts_with(kPrefix)) return std::string(input);
    std::string_view body = input.substr(input[4] == '\n' ? 5 : 4);
    std::string storage;
    body = withoutLineBreaks(body, storage);
    std::optional<std::string> plain = decodeBase64Mapped(body, inverse_);
    if (!plain || !isValidUtf8(*plain)) return std::string(input);
    return std::move(*plain);
}

const KvenReader& kvenBuildReader() {
    static const KvenReader reader(build::kKvenSeed);
    return reader;
}

std::string kova_decryptProfile(std::string_view input) {
    return kvenBuildReader().decrypt(input);
}

std::string kova_decryptProfile(const std::string& input) {
    return kova_decryptProfile(std::string_view(input));
}

std::string kova_decryptProfile(const char* input) {
    return kova_decryptProfile(std::string_view(input ? input : ""));
}

std::optional<std::string> kova_decryptProfile(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    return kova_decryptProfile(std::string_view(*input));
}

std::optional<Json> kova_decryptAndParseDict(std::string_view input) {
    if (input.empty()) return std::nullopt;
    std::optional<Json> value = parseJson(kova_decryptProfile(input));
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

std::optional<Json> kova_decryptAndParseDict(const std::string& input) {
    return kova_decryptAndParseDict(std::string_view(input));
}

std::optional<Json> kova_decryptAndParseDict(const char* input) {
    return kova_decryptAndParseDict(std::string_view(input ? input : ""));
}

std::optional<Json> kova_decryptAndParseDict(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    return kova_decryptAndParseDict(std::string_view(*input));
}

std::string kova_encryptProfile(std::string_view plain, const KvenWriteOptions& options) {
    const KvenTable table = kvenTable(options.seed);
    std::string scrambled(plain.size(), '\0');
    for (std::size_t i = 0; i < plain.size(); ++i) {
        scrambled[i] = static_cast<char>(table[static_cast<unsigned char>(plain[i])]);
    }
    std::string encoded(4 * ((scrambled.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(scrambled.data()),
                                        static_cast<int>(scrambled.size()));
    encoded.resize(static_cast<std::size_t>(written));

    std::string out(kPrefix);
    if (options.lineFeedAfterPrefix) out += '\n';
    if (options.wrapColumn == 0) return out + encoded;
    const std::string_view lineEnd = options.crlf ? "\r\n" : "\n";
    for (std::size_t at = 0; at < encoded.size(); at += options.wrapColumn) {
        out.append(encoded, at, options.wrapColumn);
        out += lineEnd;
    }
    return out;
}

}  // namespace kova
