// Reading an imported OpenVPN profile: which files count as profiles, whether a text is
// a set of several profiles, the server records built from it, and the first usable
// remote endpoint of a configuration. The text is untrusted: it is only read here,
// never run or expanded (the helper filters the options it accepts).
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/Json.h"
#include "discovery/ServerRecord.h"

namespace kova {

// The extensions of profile files: the application's own, then OpenVPN's two.
inline constexpr const char* kProfileExtensions[] = {"kova", "ovpn", "conf"};

// Larger files are refused: a profile is a few kilobytes, a set of them a few hundred.
inline constexpr std::size_t kMaxProfileBytes = 1u << 20;
// Larger sets are refused, and a saved one is read no further: every server is ranked,
// shown and probed on the main queue, and ten thousand held it for seconds.
inline constexpr std::size_t kMaxProfileEntries = 1000;

// The extension of the last path component (after its last dot); empty when it has none.
[[nodiscard]] std::string pathExtension(std::string_view path);
// The last path component.
[[nodiscard]] std::string lastPathComponent(std::string_view path);

// A file opened with the application: its extension must be one of the three exactly.
[[nodiscard]] bool isOpenableProfilePath(std::string_view path);
// A dropped file: its extension, lower-cased, must be one of the three.
[[nodiscard]] bool isDroppableProfilePath(std::string_view path);
// The drop target's choice: the first dropped file, when it is acceptable.
[[nodiscard]] std::optional<std::string> profileURLFrom(const std::vector<std::string>& paths);

// The first usable remote endpoint of a configuration.
struct RemoteEndpoint {
    std::optional<std::string> host;
    std::optional<long long> port;
    std::vector<std::string> protocols;  // empty only for an empty configuration
};
[[nodiscard]] RemoteEndpoint kova_parseRemote(std::string_view config);

// The entries of a multi-profile set: the unscrambled text, trimmed, starts with "["
// and parses as a non-empty JSON array. None for anything else (a single profile).
[[nodiscard]] std::optional<Json> multiProfileEntries(std::string_view text);

// The server records of a set's entries: entries without a non-empty "profile" are
// skipped; ids count from 1 over the accepted ones; entries past kMaxProfileEntries are
// not read. `fileName` names an entry that has neither "label" nor "name".
[[nodiscard]] ServerList importedServerRecords(const Json& entries, const std::string& fileName);
// The one record of a single profile; none for an empty text.
[[nodiscard]] std::optional<ServerRecord> singleProfileRecord(const std::string& config);

// The text of a profile file: at most kMaxProfileBytes of well-formed UTF-8. A readable
// error message for the user otherwise.
[[nodiscard]] Result<std::string> readProfileFile(const std::string& path);

}  // namespace kova
