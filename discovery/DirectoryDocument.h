// Facts about the directory document and the texts made from it: when it was
// produced, its summary line, and address normalisation for comparing exit
// addresses. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"
#include "core/Json.h"
#include "discovery/ServerRecord.h"

namespace kova {

// The instant of an "updated" text in UTC, "yyyy-MM-ddTHH:mm:ss.SSSZ" or
// "yyyy-MM-ddTHH:mm:ssZ"; none for anything else.
[[nodiscard]] std::optional<SystemTime> parseDirectoryUpdated(std::string_view text);

// "%ld servers in %ld countries", "1 server available" or "%ld servers available"
// (looked up in the localisation table) for a non-empty server list; none otherwise.
[[nodiscard]] std::optional<std::string> directorySummaryText(const ServerList& servers);

// An address as text, trimmed, lower-cased, without brackets or an IPv6 zone; none
// for anything that is not text or ends up empty.
[[nodiscard]] std::optional<std::string> kova_normIP(const Json& value);

}  // namespace kova
