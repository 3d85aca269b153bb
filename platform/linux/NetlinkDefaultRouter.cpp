/*
 * Asks the kernel for its IPv4 routes over netlink and answers with the gateway or the interface
 * of the best default route. Each query opens a fresh socket, sends one dump request and passes
 * the returned routes through a filter that keeps the lowest metric. The queries differ in whether
 * a gateway is required, so they can settle on different routes. With a gatewayless tunnel at
 * metric 50 and a card at metric 100 that has a gateway, the interface query names the tunnel and
 * the router query gives the card's gateway.
 */
#include "platform/linux/NetlinkDefaultRouter.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "ipc/UnixSocket.h"

namespace kova {
namespace {

struct Candidate {
    in_addr gateway{};
    int interfaceIndex = 0;
    std::uint32_t metric = std::numeric_limits<std::uint32_t>::max();
    bool found = false;
};

// The gateway and interface of the first next hop of a multipath route.
bool firstMultipathGateway(const rtattr* attr, in_addr& gateway, int& interfaceIndex) {
    auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
    int left = static_cast<int>(RTA_PAYLOAD(attr));
    // The hop states its own length, which must cover its header and stay inside the attribute, or
    // the walk below would read past the end.
    if (left < static_cast<int>(sizeof(rtnexthop)) || hop->rtnh_len < sizeof(rtnexthop) ||
        hop->rtnh_len > left) {
        return false;
    }
    // Set before the gateway search, so a hop without a gateway still gives its interface to a
    // query that needs no gateway.
    interfaceIndex = hop->rtnh_ifindex;
    // A hop that carries just an IPv4 gateway is 16 bytes long: 8 of header, which leaves 8 for
    // the attribute (4 of header, 4 of address).
    int attrsLeft = hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    for (auto* a = RTNH_DATA(hop); RTA_OK(a, attrsLeft); a = RTA_NEXT(a, attrsLeft)) {
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == sizeof(in_addr)) {
            std::memcpy(&gateway, RTA_DATA(a), sizeof(in_addr));
            return true;
        }
    }
    return false;
}

// Default routes of the main table; `needGateway` leaves out those straight out of an
// interface (point-to-point links), which have no router.
void considerRoute(const nlmsghdr* header, Candidate& best, bool needGateway) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination length of 0 marks a default route; the unicast test leaves out blackhole and
    // unreachable ones.
    if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) {
        return;
    }
    // This header field has only 8 bits; an RTA_TABLE attribute, when present, replaces it with
    // the full number.
    std::uint32_t table = route->rtm_table;
    // A route without a priority attribute keeps metric 0, the most preferred value.
    std::uint32_t metric = 0;
    in_addr gateway{};
    bool hasGateway = false;
    int interfaceIndex = 0;
    int left = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == sizeof(in_addr)) {
            std::memcpy(&gateway, RTA_DATA(a), sizeof(in_addr));
            hasGateway = true;
        } else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) == sizeof(std::uint32_t)) {
            std::memcpy(&metric, RTA_DATA(a), sizeof(metric));
        } else if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == sizeof(std::uint32_t)) {
            std::memcpy(&table, RTA_DATA(a), sizeof(table));
        } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == sizeof(int)) {
            std::memcpy(&interfaceIndex, RTA_DATA(a), sizeof(int));
        } else if (a->rta_type == RTA_MULTIPATH && !hasGateway) {
            hasGateway = firstMultipathGateway(a, gateway, interfaceIndex);
        }
    }
    if (table != RT_TABLE_MAIN || (needGateway && !hasGateway)) return;
    // The comparison is strict: of two routes at metric 100 the first one reported stays, while a
    // later one at 50 replaces it.
    if (!best.found || metric < best.metric) {
        best = Candidate{gateway, interfaceIndex, metric, true};
    }
}

std::optional<Candidate> bestDefaultRoute(bool needGateway) {
    ipc::FileDescriptor sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0) return std::nullopt;
    // The kernel answers a dump at once; the limit only guards against a stuck socket.
    timeval timeout{1, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    constexpr std::uint32_t kSequence = 1;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kSequence;
    request.route.rtm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return std::nullopt;
    }

    Candidate best;
    // Message headers are read in place, so the buffer needs their alignment.
    alignas(nlmsghdr) std::array<char, 32768> buffer{};
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        // A timeout or error discards even a candidate already found: before the end of the dump,
        // a route with a lower metric may still be to come.
        if (n <= 0) return std::nullopt;
        if (from.nl_pid != 0) continue;  // only the kernel speaks for the routing table
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // Messages that don't carry this request's sequence number aren't part of its answer.
            if (h->nlmsg_seq != kSequence) continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                // A dump may span several datagrams, so only this end marker makes the choice
                // final.
                if (!best.found) return std::nullopt;
                return best;
            }
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type == RTM_NEWROUTE) considerRoute(h, best, needGateway);
        }
    }
}

}  // namespace

std::optional<std::string> NetlinkDefaultRouter::defaultIpv4Router() const {
    const auto best = bestDefaultRoute(true);
    if (!best) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &best->gateway, text, sizeof(text)) == nullptr) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> NetlinkDefaultRouter::defaultIpv4Interface() const {
    const auto best = bestDefaultRoute(false);
    // The index stays 0 when the route named no interface.
    if (!best || best->interfaceIndex <= 0) return std::nullopt;
    char name[IF_NAMESIZE] = {};
    // The lookup is separate from the dump, so it can fail if the interface has disappeared in
    // between.
    if (::if_indextoname(static_cast<unsigned>(best->interfaceIndex), name) == nullptr) {
        return std::nullopt;
    }
    return std::string(name);
}

}  // namespace kova
