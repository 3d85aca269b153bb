#include "discovery/Kven.h"

#include <openssl/evp.h>
#include <simdjson.h>

#include <cstring>
#include <numeric>
#include <utility>

namespace kova {

namespace {

constexpr std::string_view kPrefix = "KVEN";

// Base64 alphabet (RFC 4648, standard) to its 6-bit values, already shifted into place
// for each of the four positions of a quad, so that a quad is four lookups and three
// ORs. Anything else, '=' included, sets bit 24: padding is only taken where the last
// quad is decoded on its own.
constexpr std::uint32_t kInvalidBit = 1u << 24;
constexpr std::array<std::uint32_t, 256> makeBase64Values(int shift) {
    std::array<std::uint32_t, 256> values{};
    for (auto& v : values) v = kInvalidBit;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint32_t>(i) << shift;
    }
    return values;
}
constexpr auto kValues18 = makeBase64Values(18);
constexpr auto kValues12 = makeBase64Values(12);
constexpr auto kValues6 = makeBase64Values(6);
constexpr auto kValues0 = makeBase64Values(0);

// Decodes Base64 straight out of the payload body, skipping its line feeds and carriage
// returns without copying it first, and maps every decoded byte through the inverse
// table on the way out. Strict: the characters other than breaks must be a whole number
// of quads of the standard alphabet, with padding only at the very end.
class MappedBase64Decoder {
  public:
    MappedBase64Decoder(std::string_view body, const KvenTable& inverse)
        : body_(body), inverse_(inverse) {}

    std::optional<std::string> decode() {
        out_.resize(body_.size() / 4 * 3);
        o_ = reinterpret_cast<unsigned char*>(out_.data());
        const char* p = body_.data();
        const char* const end = p + body_.size();
        while (p < end) {
            const auto* lf =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* lineEnd = lf ? lf : end;
            while (p < lineEnd) {
                const auto* cr = static_cast<const char*>(
                    std::memchr(p, '\r', static_cast<std::size_t>(lineEnd - p)));
                const char* runEnd = cr ? cr : lineEnd;
                run(reinterpret_cast<const unsigned char*>(p),
                    reinterpret_cast<const unsigned char*>(runEnd));
                p = cr ? cr + 1 : lineEnd;
            }
            p = lf ? lf + 1 : end;
        }
        if (bad_ & kInvalidBit) return std::nullopt;
        if (carried_ != 0 && carried_ != 4) return std::nullopt;
        if (carried_ == 4 && !finalQuad()) return std::nullopt;
        out_.resize(static_cast<std::size_t>(o_ - reinterpret_cast<unsigned char*>(out_.data())));
        return std::move(out_);
    }

  private:
    // The last quad seen so far is held back: it may carry padding, and only the end of
    // the body tells.
    void run(const unsigned char* p, const unsigned char* end) {
        // Complete a quad begun in an earlier run.
        while (carried_ < 4 && p < end) quad_[carried_++] = *p++;
        if (carried_ < 4 || p == end) return;
        flushCarried();
        // Whole quads, all but one, straight from the input.
        const std::size_t quads = static_cast<std::size_t>(end - p) / 4;
        const unsigned char* const last = p + (quads ? quads - 1 : 0) * 4;
        std::uint32_t bad = 0;
        unsigned char* o = o_;
        for (; p < last; p += 4, o += 3) {
            const std::uint32_t v =
                kValues18[p[0]] | kValues12[p[1]] | kValues6[p[2]] | kValues0[p[3]];
            bad |= v;
            o[0] = inverse_[(v >> 16) & 0xFF];
            o[1] = inverse_[(v >> 8) & 0xFF];
            o[2] = inverse_[v & 0xFF];
        }
        o_ = o;
        bad_ |= bad;
        while (p < end) {
            if (carried_ == 4) flushCarried();
            quad_[carried_++] = *p++;
        }
    }

    void flushCarried() {
        const std::uint32_t v =
            kValues18[quad_[0]] | kValues12[quad_[1]] | kValues6[quad_[2]] | kValues0[quad_[3]];
        bad_ |= v;
        o_[0] = inverse_[(v >> 16) & 0xFF];
        o_[1] = inverse_[(v >> 8) & 0xFF];
        o_[2] = inverse_[v & 0xFF];
        o_ += 3;
        carried_ = 0;
    }

    bool finalQuad() {
        const std::size_t pad = quad_[3] == '=' ? (quad_[2] == '=' ? 2 : 1) : 0;
        const std::uint32_t v = kValues18[quad_[0]] | kValues12[quad_[1]] |
                                (pad == 2 ? 0 : kValues6[quad_[2]]) |
                                (pad ? 0 : kValues0[quad_[3]]);
        if (v & kInvalidBit) return false;
        o_[0] = inverse_[(v >> 16) & 0xFF];
        if (pad < 2) o_[1] = inverse_[(v >> 8) & 0xFF];
        if (pad < 1) o_[2] = inverse_[v & 0xFF];
        o_ += 3 - pad;
        return true;
    }

    std::string_view body_;
    const KvenTable& inverse_;
    std::string out_;
    unsigned char* o_ = nullptr;
    std::uint32_t bad_ = 0;
    unsigned char quad_[4] = {};
    std::size_t carried_ = 0;
};

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text) {
    return simdjson::validate_utf8(text.data(), text.size());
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
    std::optional<std::string> plain = MappedBase64Decoder(body, inverse_).decode();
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
