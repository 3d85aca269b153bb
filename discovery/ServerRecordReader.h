// The one reader of server records. Directory text is parsed straight into typed
// records (no intermediate tree of every entry); records that arrive as JSON values
// (imports, tests) go through the same reading of each field.
//
// Field rules, the same for every consumer:
// - integers ("id", "port", "priority", "load", "secret", "ballast"): a JSON number
//   (fractions cut toward zero) or a text that is a whole decimal integer ("443",
//   " -7 "); anything else is absent. "secret" and "ballast" must fit in 32 bits.
// - flags ("personal", "censored", "imported"): true, or a non-zero number.
// - texts ("name", "country", "exit_ipv4", "exit_ipv6", "profile"; "pki" items): text
//   only. "host" and "host6" must also be non-empty and free of blanks and control
//   characters (they are written on configuration lines).
// - "proto": a list of such words (others dropped) or one word; any other value
//   counts as absent.
// - an entry of "servers" that is not an object is left out.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/Json.h"
#include "discovery/ServerRecord.h"

namespace kova {

// A parsed directory: its servers as records, and every other top-level member
// ("updated", "diagnostics", "client_ip", ...) as a JSON object.
struct ServerDirectory {
    ServerList servers;
    Json document = Json::object();
};

// Limits on directory text: larger or deeper documents are refused as a whole.
inline constexpr std::size_t kMaxDirectoryBytes = 64u << 20;
inline constexpr std::size_t kMaxDirectoryDepth = 128;

// The directory in `text` (plain JSON), or none when it is not valid JSON, not an
// object, or beyond the limits.
[[nodiscard]] std::optional<ServerDirectory> readServerDirectory(std::string_view text);

// Unscrambles a KVEN payload (plain text passes through) and reads the directory.
[[nodiscard]] std::optional<ServerDirectory> kova_decryptAndParseDirectory(std::string_view text);

// A number, or a text holding a whole decimal number, read the way record fields are;
// none for anything else.
[[nodiscard]] std::optional<long long> jsonIntegerValue(const Json& value);

// The record of one JSON object; none for anything else.
[[nodiscard]] std::optional<ServerRecord> serverRecordFromJson(const Json& entry);

// The records of the objects in a JSON array, in order; anything but an array gives none.
[[nodiscard]] ServerList serverListFromJson(const Json& entries);

// True when the directory has at least one usable entry. Only such a directory is
// ever adopted or cached.
[[nodiscard]] bool kova_directoryHasServers(const std::optional<ServerDirectory>& directory);

}  // namespace kova
