// kova_ipc_test_peer SOCKET: a client program for the server's peer checks. It
// connects, sends one "echo" request and waits for the reply. Exit status: 0 the
// reply came, 2 the server closed the connection without one, 3 no connection,
// 4 the socket's permissions refused the connection.
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>

#include "ipc/Frame.h"
#include "ipc/Message.h"
#include "ipc/UnixSocket.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kova_ipc_test_peer SOCKET\n");
        return 64;
    }
    auto fd = kova::ipc::connectUnix(argv[1]);
    if (!fd) return fd.error().code == EACCES ? 4 : 3;
    auto frame =
        kova::ipc::encodeMessage(kova::ipc::Request{1, "echo", kova::Json{{"from", "peer"}}});
    if (!frame || !kova::ipc::sendAll(fd.value().get(), *frame)) return 2;
    kova::ipc::FrameReader reader;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.value().get(), buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 2;
        reader.feed(buf, static_cast<std::size_t>(n));
        std::string body;
        if (reader.next(body) == kova::ipc::FrameReader::Status::Frame) return 0;
    }
}
