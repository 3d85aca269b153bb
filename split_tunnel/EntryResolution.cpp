/*
 * Turns entries into routes by trying the cheapest source first: an address literal needs no
 * lookup, a curated domain needs one in memory, and only what is left goes to the resolver, which
 * may block. resolveEntriesToCIDRs and infraIncludeCIDRs both build on cidrsForEntry and gather
 * its results in an ordered set, so overlapping entries give each route once. The curated snapshot
 * comes from the caller and stays the same for the whole run.
 */
#include "split_tunnel/EntryResolution.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "api/HttpUrl.h"
#include "core/AddressText.h"
#include "split_tunnel/EntryText.h"
#include "split_tunnel/StringTable.h"

namespace kova {
namespace {

// Appends the CIDRs not yet listed.
class OrderedCidrs {
  public:
    void add(std::string_view cidr) { set_.add(cidr); }
    void add(const std::vector<std::string>& cidrs) {
        for (const auto& cidr : cidrs) set_.add(cidr);
    }
    std::vector<std::string> take() { return set_.take(); }

  private:
    OrderedTextSet set_;
};

bool isIpv4MappedIpv6(const ResolvedAddress& address) {
    // Ten zero bytes and two 0xff bytes mark an IPv4 address wrapped in IPv6; the last four bytes
    // hold that address and are not compared.
    static constexpr std::array<unsigned char, 12> kPrefix = {0, 0, 0, 0, 0,    0,
                                                              0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.bytes.data(), kPrefix.data(), kPrefix.size()) == 0;
}

int literalFamily(std::string_view host) {
    return ipAddressFamily(host);
}

}  // namespace

std::vector<std::string> EntryResolver::cidrsForEntry(std::string_view entry,
                                                      const CuratedSnapshot& curated) const {
    // Nothing after a NUL may ride along into a route or a name lookup.
    if (hasNul(entry)) return {};
    // Without a slash, find gives npos and substr then takes the whole entry as the host.
    const auto slash = entry.find('/');
    const std::string_view host = entry.substr(0, slash);
    const bool hasPrefix = slash != std::string_view::npos;
    switch (literalFamily(host)) {
        case AF_INET:
            // A written prefix is passed on verbatim and not checked here; hasUsablePrefix does
            // that check. For IPv6, "::1/64" stays as it is and "::1" becomes "::1/128".
            return {hasPrefix ? std::string(entry) : std::string(host) + "/32"};
        case AF_INET6:
            return {hasPrefix ? std::string(entry) : std::string(host) + "/128"};
        default:
            break;
    }
    // For a domain, whatever follows the slash is dropped: "example.com/24" is looked up as
    // "example.com".
    if (const auto* ranges = curatedCIDRsForHost(curated, host)) return *ranges;
    return resolveName(std::string(host));
}

std::vector<std::string> EntryResolver::resolveEntriesToCIDRs(
    std::string_view text, const CuratedSnapshot& curated) const {
    OrderedCidrs result;
    forEachEntryLine(text, [&](std::string_view line) {
        if (hasNul(line)) return;
        const auto slash = line.find('/');
        const std::string_view host = line.substr(0, slash);
        // The common case, a curated domain, without copying its ranges.
        if (literalFamily(host) == AF_UNSPEC) {
            // The pointer leads into the caller's snapshot, which keeps the ranges alive while
            // they are added.
            if (const auto* ranges = curatedCIDRsForHost(curated, host)) {
                result.add(*ranges);
                return;
            }
        }
        // Literals and domains without curated ranges end up here; for the latter the curated
        // lookup misses a second time before the name is resolved.
        result.add(cidrsForEntry(line, curated));
    });
    return result.take();
}

std::vector<std::string> EntryResolver::resolveName(const std::string& host) const {
    OrderedCidrs result;
    for (const int family : {AF_INET, AF_INET6}) {
        const auto answers = resolver_.lookup(host, family);
        if (!answers) continue;
        for (const ResolvedAddress& address : *answers) {
            // The suffix below follows the requested family, so an answer of the other family
            // would get the wrong prefix length.
            if (address.family != family) continue;
            if (family == AF_INET6 && isIpv4MappedIpv6(address)) continue;
            // INET6_ADDRSTRLEN has room for the longest text of either family with its NUL.
            char text[INET6_ADDRSTRLEN] = {};
            if (::inet_ntop(family, address.bytes.data(), text, sizeof(text)) == nullptr) continue;
            result.add(std::string(text) + (family == AF_INET ? "/32" : "/128"));
        }
    }
    return result.take();
}

std::vector<std::string> EntryResolver::infraIncludeCIDRs(const std::vector<std::string>& baseURLs,
                                                          const CuratedSnapshot& curated) const {
    OrderedCidrs result;
    for (const std::string& base : baseURLs) {
        const auto url = parseHttpUrl(base);
        if (!url || url->host.empty()) continue;
        for (const std::string& cidr : cidrsForEntry(url->host, curated)) {
            // The filter works on each route, so a host with both loopback and other addresses
            // keeps the others.
            if (!isUnroutableInfraCIDR(cidr)) result.add(cidr);
        }
    }
    return result.take();
}

bool isUnroutableInfraCIDR(std::string_view cidr) {
    // Literals arrive as written, so "FE80:" has to be lower-cased to match.
    const std::string lower = lowercasedHost(cidr);
    // The slash in "::1/" keeps longer addresses such as "::12/128" from matching.
    for (std::string_view prefix : {"127.", "::1/", "169.254.", "fe80:"}) {
        if (lower.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace kova
