// KVEN payloads: text scrambled with a fixed byte permutation, Base64-encoded and
// prefixed with "KVEN". Readers accept both scrambled and plain text; anything that
// does not unscramble cleanly comes back unchanged so the caller's own parser reports it.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "kova/BuildSettings.h"

namespace kova {

// T: byte b is stored scrambled as T[b]. Always a permutation of 0..255.
using KvenTable = std::array<std::uint8_t, 256>;

// The substitution table that follows from a 32-bit seed (shuffle driven by xorshift32;
// a negative remainder's low 8 bits are used as the swap index as they are, which the
// writers of existing payloads rely on).
[[nodiscard]] KvenTable kvenTable(std::uint32_t seed);

// U with U[T[i]] == i.
[[nodiscard]] KvenTable kvenInverse(const KvenTable& table);

// Reads payloads scrambled with one seed. Immutable once built; share freely.
class KvenReader {
  public:
    explicit KvenReader(std::uint32_t seed);

    // The plain text, or the input itself when it is not a well-formed payload
    // (no prefix, body not strict Base64, result not valid UTF-8).
    [[nodiscard]] std::string decrypt(std::string_view input) const;

  private:
    KvenTable inverse_;
};

// The reader for the build's seed, built once per process.
[[nodiscard]] const KvenReader& kvenBuildReader();

// Unscrambles with the build's seed, or returns the input unchanged.
[[nodiscard]] std::string kova_decryptProfile(std::string_view input);
[[nodiscard]] std::string kova_decryptProfile(const std::string& input);
[[nodiscard]] std::string kova_decryptProfile(const char* input);
// An absent input stays absent.
[[nodiscard]] std::optional<std::string> kova_decryptProfile(
    const std::optional<std::string>& input);

// The JSON object inside a scrambled or plain payload; none for an absent or empty input,
// text that does not parse, or a value that is not an object.
[[nodiscard]] std::optional<Json> kova_decryptAndParseDict(std::string_view input);
[[nodiscard]] std::optional<Json> kova_decryptAndParseDict(const std::string& input);
[[nodiscard]] std::optional<Json> kova_decryptAndParseDict(const char* input);
[[nodiscard]] std::optional<Json> kova_decryptAndParseDict(const std::optional<std::string>& input);

// How a payload is written (tools and tests; the application only reads).
struct KvenWriteOptions {
    std::uint32_t seed = build::kKvenSeed;
    bool lineFeedAfterPrefix = true;
    // Break the Base64 body every wrapColumn characters; 0 keeps it on one line.
    std::size_t wrapColumn = 0;
    bool crlf = false;
};

// "KVEN", optional line feed, Base64 of the scrambled bytes.
[[nodiscard]] std::string kova_encryptProfile(std::string_view plain,
                                              const KvenWriteOptions& options = {});

}  // namespace kova
