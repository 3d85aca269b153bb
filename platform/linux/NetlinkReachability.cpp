/*
 * Two rtnetlink sockets share the work: one only signals that a link or route changed, the other
 * is asked for the whole table whenever an answer is needed. The watch thread throws the change
 * messages away and takes a fresh dump, so missed or merged messages do not lead to a wrong state.
 * start() opens the change socket before it takes the first reading, which leaves no gap between
 * the two. An eventfd wakes the thread for stop(), and a shared flag silences reports already
 * queued.
 */
#include "platform/linux/NetlinkReachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kova {
namespace {

// Resetting to -1 makes a second close harmless, so stop() can run on a half-opened or already
// stopped monitor.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// With `groups` 0 the socket gets only replies to its own requests. nl_pid stays 0 in the bind, so
// the kernel picks a distinct port id and both sockets can live in one process.
int openRouteSocket(std::uint32_t groups) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A default route that can carry traffic: unicast, in the main table, whose link is up.
bool isUsableDefaultRoute(const nlmsghdr* header) {
    // Ensures a full rtmsg is there before it is read, and keeps the attribute length below from
    // going negative.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if ((route->rtm_family != AF_INET && route->rtm_family != AF_INET6) ||
        route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST ||
        (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) {
        return false;
    }
    // rtm_table is a single byte, so a table number such as 1000 is given in full only by the
    // RTA_TABLE attribute, which replaces it when present.
    std::uint32_t table = route->rtm_table;
    int left = static_cast<int>(RTM_PAYLOAD(header));
    for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) == sizeof(std::uint32_t))
            std::memcpy(&table, RTA_DATA(a), sizeof(table));
    }
    return table == RT_TABLE_MAIN;
}

// Dumps the routes of both families; whether a usable default route is among them.
std::optional<bool> hasDefaultRoute(int fd, std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        return std::nullopt;
    }
    // A match is only noted, and reading goes on to NLMSG_DONE, so a finished dump leaves nothing
    // behind in the socket for the next one.
    bool found = false;
    alignas(nlmsghdr) std::array<char, 32768> buffer{};
    for (;;) {
        // The wait applies to each datagram, not to the dump as a whole.
        pollfd ready{fd, POLLIN, 0};
        // The kernel answers a dump at once; the limit only guards against a stuck socket.
        if (::poll(&ready, 1, 1000) <= 0) return std::nullopt;
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (from.nl_pid != 0) continue;  // only the kernel speaks for the routing table
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence) continue;  // the rest of an abandoned dump
            if (h->nlmsg_type == NLMSG_DONE) return found;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h->nlmsg_type == RTM_NEWROUTE && isUsableDefaultRoute(h)) found = true;
        }
    }
}

}  // namespace

bool NetlinkReachability::start(Handler changed) {
    stop();
    eventsFd_ = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    dumpFd_ = openRouteSocket(0);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // All three are checked together; stop() then closes whichever did open.
    if (eventsFd_ < 0 || dumpFd_ < 0 || stopFd_ < 0) {
        stop();
        return false;
    }
    live_ = std::make_shared<std::atomic<bool>>(true);
    // currentAvailability() runs here on the caller's thread and becomes the baseline, so the
    // handler hears of later changes and not of the state at the start. If that reading fails, the
    // first one that succeeds is reported.
    thread_ =
        std::thread(&NetlinkReachability::watch, this, std::move(changed), currentAvailability());
    return true;
}

std::optional<bool> NetlinkReachability::currentAvailability() {
    // Callers and the watch thread share one dump socket; without the lock they would read each
    // other's replies.
    std::lock_guard lock(dumpMutex_);
    if (dumpFd_ < 0) return std::nullopt;
    // A new number for each dump lets the reader skip replies still queued from one that timed
    // out.
    static std::atomic<std::uint32_t> sequence{1};
    return hasDefaultRoute(dumpFd_, sequence.fetch_add(1));
}

// The thread is joined before the descriptors are closed, because it polls them. The mutex is
// taken only after the join: the watch may need it to finish its last dump.
void NetlinkReachability::stop() {
    if (live_) live_->store(false);
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof(one));
        thread_.join();
    }
    std::lock_guard lock(dumpMutex_);
    closeFd(eventsFd_);
    closeFd(dumpFd_);
    closeFd(stopFd_);
}

void NetlinkReachability::watch(Handler changed, std::optional<bool> last) {
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    for (;;) {
        pollfd fds[2] = {{eventsFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        // Drain the batch; an overrun (ENOBUFS) lost events, so the table is read anyway.
        for (;;) {
            const ssize_t n = ::recv(eventsFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
        }
        const std::optional<bool> now = currentAvailability();
        // A failed dump leaves `last` alone, and a repeated state is dropped, so true, unknown,
        // true gives no report.
        if (!now || now == last) continue;
        last = now;
        // The job holds its own references to the flag and the handler and does not touch the
        // monitor, which may be gone when it runs.
        queue_.post([live = live_, changed, available = *now] {
            if (live->load()) changed(available);
        });
    }
}

}  // namespace kova
