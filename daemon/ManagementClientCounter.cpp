/*
 * Opens a Unix stream socket to the server's management interface, asks for its status and turns
 * the answer into a number of clients. One call does the full round: connect, send, collect the
 * answer in pieces, take leave, close, and hand the text to countClientListLines. A failure to
 * connect or send counts as zero clients.
 */
#include "daemon/ManagementClientCounter.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

namespace kova::daemon {
namespace {

constexpr int kMaxChunks = 64;

bool sendAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the daemon.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

long ManagementClientCounter::connectedClients() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, because the copy below also needs room for the terminating
    // zero.
    if (socketPath_.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !sendAll(fd, "status 2\n")) {
        ::close(fd);
        return 0;
    }
    std::string answer;
    char buf[4095];
    // Searching the whole text finds an END split between two reads; 64 reads of 4095 bytes cap
    // the answer at 262080 bytes.
    for (int chunk = 0; chunk < kMaxChunks && answer.find("\nEND") == std::string::npos; ++chunk) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    (void)sendAll(fd, "exit\n");
    ::close(fd);
    return countClientListLines(answer);
}

}  // namespace kova::daemon
