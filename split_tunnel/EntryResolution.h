// Turns list entries into CIDR routes: address literals as written, domains through the
// curated maps, else through the resolver (IPv4, then IPv6). Blocking when a name is
// looked up: the list owner runs it on its worker thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "split_tunnel/AddressResolver.h"
#include "split_tunnel/CuratedMaps.h"

namespace kova {

class EntryResolver {
  public:
    explicit EntryResolver(const AddressResolver& resolver) : resolver_(resolver) {}

    // The CIDRs of one trimmed entry (possibly none).
    [[nodiscard]] std::vector<std::string> cidrsForEntry(std::string_view entry,
                                                         const CuratedSnapshot& curated) const;
    // The CIDRs of every entry of a text, each once, in order of first appearance.
    [[nodiscard]] std::vector<std::string> resolveEntriesToCIDRs(
        std::string_view text, const CuratedSnapshot& curated) const;
    // "/32" and "/128" routes of a name's addresses: IPv4 answers, then IPv6 answers
    // other than IPv4-mapped ones, in the order received, each once. A family whose
    // lookup fails adds nothing.
    [[nodiscard]] std::vector<std::string> resolveName(const std::string& host) const;

    // The routes to the backend's own hosts: the host of each base URL, in order, as
    // cidrsForEntry gives them, without unroutable ones, each once.
    [[nodiscard]] std::vector<std::string> infraIncludeCIDRs(
        const std::vector<std::string>& baseURLs, const CuratedSnapshot& curated) const;

  private:
    const AddressResolver& resolver_;
};

// True for loopback and link-local ranges ("127.", "::1/", "169.254.", "fe80:").
[[nodiscard]] bool isUnroutableInfraCIDR(std::string_view cidr);

}  // namespace kova
