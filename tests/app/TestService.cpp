// kova_test_service: a stand-in root service for installer tests. Started with no
// arguments (as the supervisor and systemd start services), it takes a moment to
// start up, then accepts and closes connections on "s.sock" beside its own
// program file until it is terminated.
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ipc/UnixSocket.h"

int main() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto listener = kova::ipc::listenUnix((self.parent_path() / "s.sock").string(), 0600);
    if (!listener) return 1;
    if (!kova::ipc::setNonBlocking(listener.value().get())) return 1;
    for (;;) {
        const int fd = ::accept4(listener.value().get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
