/*
 * Turns server records and configuration text into the short strings the main window shows. The
 * button title first resolves which server to show, the picked one or a preselected fallback, then
 * builds its text; the connection line takes a record directly and shortens its address. The
 * functions keep no state between calls.
 */
#include "ui/ServerDisplayLines.h"

#include <regex>
#include <sstream>
#include <vector>

#include "core/Localization.h"
#include "discovery/ServerDisplay.h"
#include "discovery/ServerRanking.h"

namespace kova {

namespace {

// Characters, not bytes: a host written in another script is as long as it reads.
std::size_t utf8Length(const std::string& text) {
    // Counts the bytes that start a character: in UTF-8 a continuation byte has the form 10xxxxxx,
    // so it is skipped.
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace

std::string shortenAddress(const std::string& address) {
    // For example, "2001:db8:1111:2222::7" has 21 characters and becomes "2001:…:7".
    if (address.find(':') == std::string::npos || utf8Length(address) <= 20) return address;
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(address);
    while (std::getline(in, part, ':')) parts.push_back(part);
    // getline yields no empty last part after a trailing colon, so it is added here; an address
    // ending in "::" then ends in "…:".
    if (!address.empty() && address.back() == ':') parts.emplace_back();
    // A single colon gives two parts, as in a host with a port, and nothing in between to leave
    // out.
    if (parts.size() <= 2) return address;
    return parts.front() + ":…:" + parts.back();
}

std::string connectionLineForServer(const ServerRecord& server) {
    const auto& host = server->host;
    const std::string address = host && !host->empty() ? *host : server->host6.value_or("");
    return format(L("Server: %s").c_str(), shortenAddress(address).c_str());
}

std::optional<ServerRecord> effectiveServerForDisplay(
    const ServerList& servers, const std::optional<long long>& selectedServerId) {
    if (servers.empty()) return std::nullopt;
    if (selectedServerId) {
        for (const auto& server : servers) {
            // A picked id that is no longer in the list falls through to the preselected server.
            if (server->id == selectedServerId) return server;
        }
    }
    return KOVAPreselectedServer(servers);
}

std::string serverButtonTitle(const ServerList& servers,
                              const std::optional<long long>& selectedServerId) {
    const auto server = effectiveServerForDisplay(servers, selectedServerId);
    if (!server) return "";
    const std::string flag = KOVAFlagForCountryCode((*server)->country.value_or(""));
    std::string name;
    if ((*server)->name && !(*server)->name->empty()) {
        name = *(*server)->name;
    } else if ((*server)->host) {
        name = *(*server)->host;
    }
    return (flag.empty() ? name : flag + " " + name) + "  ▼";
}

std::string configEndpoint(const std::string& config) {
    // Built once, on the first call; multiline lets ^ match at each line start, not just at the
    // start of the text.
    static const std::regex remote(R"(^remote\s+(\S+)\s+(\d+))", std::regex::multiline);
    std::smatch match;
    if (!std::regex_search(config, match, remote)) return L("Unknown");
    return match[1].str() + ":" + match[2].str();
}

}  // namespace kova
