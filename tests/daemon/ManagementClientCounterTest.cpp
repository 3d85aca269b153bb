#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "daemon/ManagementClientCounter.h"
#include "tests/support/TempDir.h"

namespace kova::daemon {
namespace {

// A management socket that answers one connection with `pieces`, sent one by one.
class OneShotManagement {
  public:
    OneShotManagement(const std::string& path, std::vector<std::string> pieces) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        server_ = std::thread([this, pieces = std::move(pieces)] {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) return;
            char buf[64];
            // The answer is held back until a whole command line has come in.
            while (received_.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
                if (n <= 0) break;
                received_.append(buf, static_cast<std::size_t>(n));
            }
            for (const auto& piece : pieces) (void)::send(peer, piece.data(), piece.size(), 0);
            // Reading on until the peer closes catches commands sent after the first line, such as
            // "exit".
            for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, 0)) > 0;) {
                received_.append(buf, static_cast<std::size_t>(n));
            }
            ::close(peer);
        });
    }
    ~OneShotManagement() {
        // The thread uses fd_ and received_, so it must end before either goes away; that needs
        // one client to have connected.
        if (server_.joinable()) server_.join();
        ::close(fd_);
    }
    // What the counter sent; read after the count.
    std::string received() {
        if (server_.joinable()) server_.join();
        return received_;
    }

  private:
    int fd_ = -1;
    std::thread server_;
    std::string received_;
};

TEST(ManagementClientCounter, CountsClientListLinesOfAStatusAnswer) {
    kova::test::TempDir dir;
    // The third client line is split as "CLIENT_L" and "IST,carol", so counting per received piece
    // would miss it. The HEADER line holds the marker in its middle and must not raise the count
    // to 4.
    OneShotManagement management(
        dir.file("mgmt.sock"),
        {">INFO:OpenVPN Management Interface\r\nTITLE,x\nHEADER,CLIENT_LIST,Common Name\n",
         "CLIENT_LIST,alice,1\nCLIENT_LIST,bob,2\nCLIENT_L", "IST,carol,3\nEND\n"});
    ManagementClientCounter counter(dir.file("mgmt.sock"));
    EXPECT_EQ(counter.connectedClients(), 3);
    EXPECT_EQ(management.received(), "status 2\nexit\n");
}

TEST(ManagementClientCounter, NoInterfaceCountsNone) {
    kova::test::TempDir dir;
    EXPECT_EQ(ManagementClientCounter(dir.file("absent.sock")).connectedClients(), 0);
    // 200 characters do not fit in sun_path, which has 108 bytes on Linux.
    EXPECT_EQ(ManagementClientCounter(std::string(200, 'x')).connectedClients(), 0);
}

}  // namespace
}  // namespace kova::daemon
