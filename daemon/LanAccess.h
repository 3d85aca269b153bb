// Who of the server's clients may reach the home network: the mode words, the rule
// (the same one the learn-address script applies), the texts of the files the script
// reads, and the script itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::daemon {

// 0 "none", 1 "owner", 2 "all".
enum : int { kLanNone = 0, kLanOwner = 1, kLanAll = 2 };

[[nodiscard]] std::string_view lanAccessWord(int mode);
// Modes outside 0-2 (negative ones too) become 1.
[[nodiscard]] int clampLanAccess(int mode);

// Mode 2 allows everyone; mode 1 a client whose common name equals the non-empty
// owner name exactly; mode 0 (and anything else) nobody.
[[nodiscard]] bool clientAllowed(int mode, std::string_view ownerCN,
                                 const std::optional<std::string>& cn);

// "lan-access" and "owner-cn": the word and the owner name, each with a line feed.
[[nodiscard]] std::string lanAccessFileText(int mode);
[[nodiscard]] std::string ownerFileText(std::string_view ownerCN);

// The common name a client file holds: its text without the one line feed the script
// adds, so the daemon compares exactly what the script compared.
[[nodiscard]] std::string commonNameFromClientFile(std::string_view text);

// The programs the script runs; tests put recorders in their place.
struct ScriptTools {
    std::string nft = "/usr/sbin/nft";
    std::string conntrack = "/usr/sbin/conntrack";
};

// "learn-address.sh", run by the server from the server folder as
// `learn-address.sh op address [common-name]`.
[[nodiscard]] std::string learnAddressScriptText(const ScriptTools& tools = {});

}  // namespace kova::daemon
