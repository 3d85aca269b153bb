// The server against a local attacker: another user admitted by the policy (a
// member of the service group) trying to exhaust it, and peers whose program or
// environment must not pass. Each attack is followed by a legitimate client that
// must still be served. Attackers are forked children under their own user id,
// so they meet the per-user accounting as a real second user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/Clock.h"
#include "ipc/Frame.h"
#include "ipc/IpcConnection.h"
#include "ipc/IpcServer.h"
#include "ipc/UnixSocket.h"
#include "tests/support/TempDir.h"

using namespace kova;
using namespace kova::ipc;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kAttackerUid = 4321;
// Another admitted user, who must be served while the attacker is at work.
constexpr uid_t kOtherUid = 4324;

class ManualClock final : public Clock {
  public:
    SteadyTime now() const override { return SteadyTime{} + offset_.load() + 1h; }
    SystemTime nowSystem() const override { return SystemTime{} + offset_.load(); }
    void advance(Duration d) { offset_.store(offset_.load() + d); }

  private:
    std::atomic<Duration> offset_{Duration{0}};
};

class EchoCounter final : public IpcServerHandler {
  public:
    void handleRequest(const std::shared_ptr<ServerConnection>& c, const Request& r) override {
        if (r.operation == "close") return c->close();  // a request the service refuses
        c->reply(r.id, r.arguments);
    }
    void connectionOpened(const std::shared_ptr<ServerConnection>&) override { ++opened; }
    void connectionClosed(const std::shared_ptr<ServerConnection>& c) override {
        ++closed;
        if (c->peer().uid == kAttackerUid) ++attackerClosed;
    }
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> attackerClosed{0};
};

std::string thisExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A forked child that drops to `uid` and, for every byte the test sends it, opens
// `connections` more connections and writes `payload` on each; it holds them all
// until the test lets it go. After fork it makes system calls only.
class Attacker {
  public:
    Attacker(const std::string& socketPath, uid_t uid, int connections, std::string payload)
        : payload_(std::move(payload)) {
        auto addr = makeSocketAddress(socketPath);
        EXPECT_TRUE(addr);
        if (!addr) return;
        const sockaddr_un address = addr.value();
        if (::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(go_[0]);
            ::close(done_[1]);
            return;
        }
        ::close(go_[1]);
        ::close(done_[0]);
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, uid) != 0 ||
            ::syscall(SYS_setuid, uid) != 0) {
            ::_exit(1);
        }
        char c;
        while (::read(go_[0], &c, 1) == 1) {
            for (int i = 0; i < connections; ++i) {
                const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (s < 0) break;
                if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                        0 &&
                    !payload_.empty()) {
                    [[maybe_unused]] auto n =
                        ::send(s, payload_.data(), payload_.size(), MSG_NOSIGNAL);
                }
            }
            [[maybe_unused]] auto n = ::write(done_[1], "x", 1);
        }
        ::_exit(0);
    }
    ~Attacker() {
        if (pid_ <= 0) return;
        ::close(go_[1]);
        int status;
        ::waitpid(pid_, &status, 0);
        ::close(done_[0]);
    }
    // One more round of connections; true once the child has made them.
    bool attack() {
        if (pid_ <= 0 || ::write(go_[1], "x", 1) != 1) return false;
        pollfd p{done_[0], POLLIN, 0};
        if (::poll(&p, 1, 30'000) != 1) return false;
        char c;
        return ::read(done_[0], &c, 1) == 1;
    }

  private:
    std::string payload_;
    int go_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Keeps the calling thread (and threads it starts later) to `keep`: what the
// service's unit leaves root (CapabilityBoundingSet=). System calls only, so a
// forked child may use it.
bool keepOnlyCapabilities(std::uint64_t keep) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
        data[i].effective = data[i].permitted = static_cast<std::uint32_t>(keep >> (32 * i));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `program SOCKET` as `uid` with `groups` and the environment `env`; its exit
// status. `noCapabilities`: the program runs with none (also after exec as root).
int runPeer(const std::string& program, const std::string& socketPath, uid_t uid,
            std::vector<gid_t> groups, std::vector<std::string> env, bool noCapabilities = false) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()),
                            const_cast<char*>(socketPath.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const gid_t gid = groups.empty() ? static_cast<gid_t>(uid) : groups.front();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
            ::syscall(SYS_setgid, gid) != 0 || ::syscall(SYS_setuid, uid) != 0) {
            ::_exit(70);
        }
        if (noCapabilities) {
            for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
            if (!keepOnlyCapabilities(0)) ::_exit(72);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(71);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<Json> callAndWait(IpcConnection& connection, Json args) {
    std::promise<Result<Json>> done;
    auto future = done.get_future();
    connection.call("echo", std::move(args),
                    [&done](Result<Json> r) { done.set_value(std::move(r)); });
    if (future.wait_for(20s) != std::future_status::ready) return Error{"test", -1, "no reply"};
    return future.get();
}

bool noRawControlCharacters(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        for (const unsigned char c : line) {
            if (c < 0x20 || c == 0x7f) return false;
        }
    }
    return true;
}

// Bounded wait for the server thread's work; no timeline depends on it.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

std::size_t linesContaining(const RecordingLog& log, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
    return n;
}

// Public: the attack rows below reach into it.
class IpcServerAttackTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (!test::runningAsRoot()) {
            GTEST_SKIP() << "needs root to run attackers and peers under other user ids";
        }
        // Other users reach the socket; the policy alone decides who is admitted.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        // The peer program runs as other users, who may not reach the build tree
        // (a clone in root's 0700 home): they run a copy in this folder.
        std::error_code error;
        std::filesystem::copy_file(KOVA_IPC_TEST_PEER, peer, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(::chmod(peer.c_str(), 0755), 0);
    }

    void startServer(IpcServerLimits limits, std::vector<std::string> programs = {},
                     std::optional<gid_t> group = std::nullopt) {
        PeerPolicy policy;
        policy.allowedUids = {0, kAttackerUid, kOtherUid};
        policy.allowedGroup = group;
        policy.allowedExecutables = {thisExecutable()};
        for (auto& p : programs) policy.allowedExecutables.push_back(std::move(p));
        IpcServerOptions options{socketPath, group ? mode_t{0660} : mode_t{0666}, policy, "test: "};
        options.socketGroup = group;
        options.limits = limits;
        options.clock = &clock;
        server = std::make_unique<IpcServer>(options, service, log);
        ASSERT_FALSE(server->start());
    }

    // A fresh connection of the test's own (root) client, served end to end.
    void expectLegitimateClientServed(int n) {
        IpcConnection client(socketPath);
        auto reply = callAndWait(client, Json{{"n", n}});
        ASSERT_TRUE(reply) << reply.error().message << " (call " << n << "); the server's log:\n"
                           << ::testing::PrintToString(log.lines());
        EXPECT_EQ(reply.value(), (Json{{"n", n}}));
    }

    test::TempDir dir;
    std::string socketPath = dir.file("s.sock");
    std::string peer = dir.file("peer");
    ManualClock clock;
    RecordingLog log;
    EchoCounter service;
    std::unique_ptr<IpcServer> server;
};

std::string partialFrame(std::uint32_t announced, std::size_t sent) {
    std::string frame;
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<char>((announced >> shift) & 0xff));
    }
    frame.append(sent, '{');
    return frame;
}

}  // namespace

TEST_F(IpcServerAttackTest, AttacksFailAndALegitimateClientIsStillServed) {
    const std::string forgedName = dir.file("kova\nnet.kova.helper: forged line");
    std::filesystem::copy_file(peer, forgedName);
    ASSERT_EQ(::chmod(forgedName.c_str(), 0755), 0);

    struct Row {
        const char* name;
        IpcServerLimits limits;
        std::function<void(IpcServerAttackTest&)> attack;
        std::string logged;  // the refusal the server writes
    };
    auto limits = [](std::size_t perUser, std::size_t input) {
        IpcServerLimits l;
        l.maxConnectionsPerUser = perUser;
        l.maxBufferedInput = input;
        return l;
    };
    const Row rows[] = {
        {"one user opens 200 connections", limits(4, 32 << 20),
         [](IpcServerAttackTest& t) {
             Attacker attacker(t.socketPath, kAttackerUid, 200, "");
             ASSERT_TRUE(attacker.attack());
             t.expectLegitimateClientServed(1);  // queued behind all 200: they were handled
             EXPECT_EQ(t.service.opened.load(), 4 + 1);
         },
         "too many connections of user 4321"},
        {"partial frames of 4 MiB - 1 held open", limits(8, 1 << 20),
         [](IpcServerAttackTest& t) {
             Attacker attacker(t.socketPath, kAttackerUid, 8,
                               partialFrame(kMaxFrameBytes - 1, 256 * 1024));
             ASSERT_TRUE(attacker.attack());
             t.expectLegitimateClientServed(2);
             EXPECT_GE(t.service.closed.load(), 6);  // those past the user's half of 1 MiB
         },
         "too much input held by user 4321"},
        {"a line break in the peer's program path", limits(8, 32 << 20),
         [&forgedName](IpcServerAttackTest& t) {
             EXPECT_EQ(runPeer(forgedName, t.socketPath, 0, {0}, {}), 2);
             t.expectLegitimateClientServed(3);
         },
         // Escaped: the name cannot start a line of its own.
         "executable not allowed: " + dir.path() + "/kova\\nnet.kova.helper: forged line"},
        {"the allowed program started with LD_PRELOAD", limits(8, 32 << 20),
         [](IpcServerAttackTest& t) {
             EXPECT_EQ(runPeer(t.peer, t.socketPath, 0, {0}, {"LD_PRELOAD=/nonexistent/libx.so"}),
                       2);
             EXPECT_EQ(runPeer(t.peer, t.socketPath, 0, {0}, {}), 0);  // the same, plainly
             t.expectLegitimateClientServed(4);
         },
         "started with LD_PRELOAD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        service.opened = 0;
        service.closed = 0;
        startServer(row.limits, {peer});
        row.attack(*this);
        EXPECT_EQ(linesContaining(log, row.logged), 1u);
        // One line per kind of refusal and second, never one per connection.
        EXPECT_LE(log.lines().size(), 6u);
        EXPECT_TRUE(noRawControlCharacters(log.lines()));
        server.reset();
    }
    EXPECT_EQ(linesContaining(log, "forged"), 0u);  // the last rows' log
}

TEST_F(IpcServerAttackTest, PartialFrameHeldPastTheDeadlineIsClosed) {
    IpcServerLimits limits;
    limits.partialFrameTimeout = 10s;
    startServer(limits);
    Attacker attacker(socketPath, kAttackerUid, 3, partialFrame(1000, 10));
    ASSERT_TRUE(attacker.attack());
    expectLegitimateClientServed(1);  // the three partial frames were read before it

    clock.advance(9900ms);
    server->recheckDeadlines();
    expectLegitimateClientServed(2);
    EXPECT_EQ(service.attackerClosed.load(), 0);
    EXPECT_EQ(linesContaining(log, "frame not completed in time"), 0u);

    clock.advance(100ms);
    server->recheckDeadlines();
    expectLegitimateClientServed(3);
    EXPECT_EQ(service.attackerClosed.load(), 3);
    // One line for the three: a peer cannot make the log grow at will.
    EXPECT_EQ(linesContaining(log, "frame not completed in time"), 1u);
}

// A connection that says nothing is closed after a bound, so silent connections
// cannot hold the connection caps; one that made a request may then wait for
// pushes as long as it likes.
TEST_F(IpcServerAttackTest, SilentConnectionsAreClosedAndAClientWaitingForPushesIsNot) {
    IpcServerLimits limits;
    limits.silentConnectionTimeout = 10s;
    startServer(limits);
    IpcConnection waiting(socketPath);
    ASSERT_TRUE(callAndWait(waiting, Json{{"n", 0}}));

    Attacker attacker(socketPath, kAttackerUid, 8, "");
    ASSERT_TRUE(attacker.attack());
    ASSERT_TRUE(eventually([&] { return service.opened.load() == 1 + 8; }));
    clock.advance(9900ms);
    server->recheckDeadlines();
    expectLegitimateClientServed(1);
    EXPECT_EQ(service.attackerClosed.load(), 0);

    clock.advance(100ms);
    server->recheckDeadlines();
    ASSERT_TRUE(eventually([&] { return service.attackerClosed.load() == 8; }));
    EXPECT_EQ(linesContaining(log, "no request in time"), 1u);
    // The user's share is free again.
    ASSERT_TRUE(attacker.attack());
    ASSERT_TRUE(eventually([&] { return service.opened.load() == 1 + 8 + 1 + 8; }));

    clock.advance(10min);
    server->recheckDeadlines();
    ASSERT_TRUE(eventually([&] { return service.attackerClosed.load() == 16; }));
    // The first client's connection was kept: no new connection for this call.
    const int opened = service.opened.load();
    auto reply = callAndWait(waiting, Json{{"n", 2}});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(service.opened.load(), opened);
}

namespace {

std::string frameOf(const std::string& body) {
    return encodeFrame(body).value();
}

std::string requestFrame(const std::string& operation, Json arguments) {
    return encodeMessage(Request{1, operation, std::move(arguments)}).value();
}

// Runs a forked child as `uid` that sends `frame` and waits for one frame back.
// Its exit status: 0 when a reply came. After fork it makes system calls only.
int requestAs(const std::string& socketPath, uid_t uid, const std::string& frame) {
    auto addr = makeSocketAddress(socketPath);
    if (!addr) return -1;
    const sockaddr_un address = addr.value();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, uid) != 0 ||
            ::syscall(SYS_setuid, uid) != 0) {
            ::_exit(70);
        }
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        for (std::size_t sent = 0; sent < frame.size();) {
            const ssize_t n = ::send(s, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) ::_exit(2);
            sent += static_cast<std::size_t>(n);
        }
        unsigned char header[4];
        std::size_t got = 0;
        while (got < sizeof header) {
            const ssize_t n = ::recv(s, header + got, sizeof header - got, 0);
            if (n <= 0) ::_exit(2);
            got += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Each user gets its own share of the input held across connections, and root a
// reserve: one user's unfinished frames of the largest size on every connection
// it may open leave root and another user served, with frames of a size that
// needs a good part of a share.
TEST_F(IpcServerAttackTest, OneUserCannotStarveRootOrAnotherUser) {
    startServer({});
    Attacker attacker(socketPath, kAttackerUid, 8,
                      partialFrame(kMaxFrameBytes - 1, kMaxFrameBytes - 64));
    ASSERT_TRUE(attacker.attack());
    // Two frames fit in the user's share; the others' connections were closed.
    ASSERT_TRUE(eventually([&] { return service.attackerClosed.load() >= 6; }))
        << ::testing::PrintToString(log.lines());
    EXPECT_LE(server->heldInput(), IpcServerLimits{}.maxBufferedInputPerUser);
    EXPECT_EQ(linesContaining(log, "too much input held by user 4321"), 1u);

    const std::string large(2 << 20, 'a');
    EXPECT_EQ(requestAs(socketPath, kOtherUid, requestFrame("echo", Json{{"a", large}})), 0);
    EXPECT_EQ(requestAs(socketPath, 0, requestFrame("echo", Json{{"a", large}})), 0);
    expectLegitimateClientServed(1);
    // Renewed: the same again.
    ASSERT_TRUE(attacker.attack());
    EXPECT_EQ(requestAs(socketPath, kOtherUid, requestFrame("echo", Json{{"a", large}})), 0);
    expectLegitimateClientServed(2);
}

// What a connection held is given back however it ends, so bad frames cannot
// use up the input budget; their log lines are throttled.
TEST_F(IpcServerAttackTest, HeldInputReturnsToZeroAfterEveryKindOfBadFrame) {
    IpcServerLimits limits;
    limits.silentConnectionTimeout = 10s;
    limits.partialFrameTimeout = 10s;
    startServer(limits);
    struct Row {
        const char* name;
        std::string sent;
        enum { ServerCloses, PeerHangsUp, DeadlinePasses } end;
    };
    std::string oversized = partialFrame(kMaxFrameBytes + 1, 1000);
    const Row rows[] = {
        {"4 MiB that are not JSON", frameOf(std::string(kMaxFrameBytes, 'x')), Row::ServerCloses},
        {"one byte that is not JSON", frameOf("x"), Row::ServerCloses},
        {"JSON that is not an object", frameOf("[1,2,3]"), Row::ServerCloses},
        {"nested too deeply", frameOf(std::string(100, '[')), Row::ServerCloses},
        {"a reply instead of a request", frameOf(R"({"kind":"reply","id":1,"values":{}})"),
         Row::ServerCloses},
        {"a push instead of a request", frameOf(R"({"kind":"push","op":"x","args":{}})"),
         Row::ServerCloses},
        {"a request with a field too many",
         frameOf(R"({"kind":"request","id":1,"op":"echo","args":{},"x":1})"), Row::ServerCloses},
        {"an announced size over the limit", oversized, Row::ServerCloses},
        {"a good request, then a bad frame in the same write",
         requestFrame("echo", Json::object()) + frameOf("x"), Row::ServerCloses},
        {"a request the service refuses, with half a frame behind it",
         requestFrame("close", Json::object()) + partialFrame(1000, 500), Row::ServerCloses},
        {"half a frame, then the peer hangs up", partialFrame(1 << 20, 300 << 10),
         Row::PeerHangsUp},
        {"half a frame past its deadline", partialFrame(1 << 20, 300 << 10), Row::DeadlinePasses},
        {"nothing past the deadline", "", Row::DeadlinePasses},
    };
    int closed = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto fd = connectUnix(socketPath);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(eventually([&] { return service.opened.load() == closed + 1; }));
        (void)sendAll(fd.value().get(), row.sent);
        if (row.end == Row::PeerHangsUp) fd.value().reset();
        if (row.end == Row::DeadlinePasses) {
            ASSERT_TRUE(eventually([&] { return server->heldInput() == row.sent.size(); }));
            clock.advance(10s);
            server->recheckDeadlines();
        }
        ASSERT_TRUE(eventually([&] { return service.closed.load() == closed + 1; }))
            << ::testing::PrintToString(log.lines());
        ++closed;
        EXPECT_EQ(server->heldInput(), 0u);
    }
    log.clear();

    // The fault as found: large bad frames, then many small ones, then a client.
    for (int i = 0; i < 8; ++i) {
        auto fd = connectUnix(socketPath);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(sendAll(fd.value().get(), frameOf(std::string(kMaxFrameBytes, 'x'))));
    }
    for (int i = 0; i < 600; ++i) {
        auto fd = connectUnix(socketPath);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(sendAll(fd.value().get(), frameOf("x")));
        char c;
        ASSERT_EQ(::recv(fd.value().get(), &c, 1, 0), 0);  // closed by the server
    }
    expectLegitimateClientServed(1);
    EXPECT_EQ(server->heldInput(), 0u);
    EXPECT_EQ(linesContaining(log, "message is not a JSON object"), 1u);
    EXPECT_LE(log.lines().size(), 2u) << ::testing::PrintToString(log.lines());
}

TEST_F(IpcServerAttackTest, OutOfDescriptorsTheServerShedsInsteadOfSpinningAndRecovers) {
    // The attacker is forked before the limit drops, so only the server is short.
    Attacker attacker(socketPath, kAttackerUid, 200, "");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++open;
    }
    rlimit lowered = saved;
    lowered.rlim_cur = open + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    IpcServerLimits limits;
    limits.maxConnections = 1000;
    limits.maxConnectionsPerUser = 1000;
    startServer(limits);
    // Half the free descriptors for peers, half of those for one user.
    EXPECT_LE(server->connectionCap(), 20u);
    EXPECT_LE(server->connectionCapPerUser(), server->connectionCap() / 2);

    ASSERT_TRUE(attacker.attack());
    expectLegitimateClientServed(1);
    EXPECT_EQ(static_cast<std::size_t>(service.opened.load()), server->connectionCapPerUser() + 1);

    // Now every descriptor is taken from elsewhere in the process: new peers
    // can only be shed. (The sanitizer's type check needs a descriptor the
    // first time it meets a type, so the log's is met before.)
    // The server must have let go of the first client before, or its descriptor
    // comes free in the middle.
    EXPECT_FALSE(log.contains("out of file descriptors"));
    ASSERT_TRUE(eventually([&] { return service.closed.load() == 1; }));
    std::vector<FileDescriptor> filler;
    for (;;) {
        FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) break;
        filler.push_back(std::move(fd));
    }
    ASSERT_TRUE(attacker.attack());
    ASSERT_TRUE(eventually([&] { return log.contains("out of file descriptors"); }))
        << ::testing::PrintToString(log.lines());
    filler.clear();
    expectLegitimateClientServed(2);
    EXPECT_EQ(linesContaining(log, "out of file descriptors"), 1u);
    EXPECT_LE(log.lines().size(), 6u);
}

TEST_F(IpcServerAttackTest, SocketGroupFromTheConfigurationLetsItsMembersIn) {
    const auto group = groupIdForName("nogroup");
    if (!group) GTEST_SKIP() << "no group \"nogroup\" on this machine";
    startServer({}, {peer}, *group);
    struct stat st {};
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, *group);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    const uid_t member = 4322;  // not root, not admitted by user id
    EXPECT_EQ(runPeer(peer, socketPath, member, {*group}, {}), 0);
    EXPECT_EQ(runPeer(peer, socketPath, member, {member}, {}), 4);  // the socket's mode
    EXPECT_EQ(service.opened.load(), 1);
}

// Under the unit the helper runs in the service group (Group=) with CAP_NET_ADMIN
// alone, so without CAP_CHOWN: its socket is made in its own group and must be
// given to no other. The thread that starts the server plays the unit.
TEST_F(IpcServerAttackTest, SocketGroupStepUnderTheUnitsPrivileges) {
    const auto own = groupIdForName("nogroup");
    if (!own) GTEST_SKIP() << "no group \"nogroup\" on this machine";
    struct Row {
        const char* name;
        std::optional<gid_t> socketGroup;
        bool starts;
    };
    const Row rows[] = {
        {"the service group, the helper's own", own, true},
        {"no service group on the machine", std::nullopt, true},
        {"a group the helper is not in", gid_t{4325}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Error> error;
        std::unique_ptr<IpcServer> unitServer;
        PeerPolicy policy;
        policy.allowedUids = {0};
        IpcServerOptions options{socketPath, 0660, policy, "test: "};
        options.socketGroup = row.socketGroup;
        bool restricted = false;
        std::thread unit([&] {
            // Raw system calls change this thread alone.
            restricted = ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
                         ::syscall(SYS_setresgid, *own, *own, *own) == 0 &&
                         keepOnlyCapabilities(std::uint64_t{1} << CAP_NET_ADMIN);
            if (!restricted) return;
            unitServer = std::make_unique<IpcServer>(options, service, log);
            error = unitServer->start();
            if (!error) unitServer->stop();  // from the thread that may stop it
        });
        unit.join();
        ASSERT_TRUE(restricted);
        EXPECT_EQ(!error, row.starts) << (error ? error->message : "");
        if (error) {
            EXPECT_NE(error->message.find("to group 4325"), std::string::npos) << error->message;
        }
        unitServer.reset();
    }
    // Checked while it listens: the socket file is the group's.
    std::thread unit([&] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
            ::syscall(SYS_setresgid, *own, *own, *own) != 0 ||
            !keepOnlyCapabilities(std::uint64_t{1} << CAP_NET_ADMIN)) {
            return;
        }
        startServer({}, {}, own);
    });
    unit.join();
    ASSERT_TRUE(server);
    struct stat st {};
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, *own);
    EXPECT_EQ(runPeer(peer, socketPath, 4322, {*own}, {}), 0);
}

// The service's unit keeps root to CAP_NET_ADMIN: without CAP_SYS_PTRACE the
// program and environment of another user's process (or of a root process with
// more capabilities) cannot be read, and without CAP_KILL such a process cannot
// be signalled. The program checks then give way to the user check, with one
// line in the log; a peer that can be read is still checked.
TEST_F(IpcServerAttackTest, ServerWithTheServiceCapabilitiesLetsTheUserCheckDecide) {
    const std::string other = dir.file("other-program");
    std::filesystem::copy_file(peer, other);
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);

    // The server's threads are started by a thread that has only CAP_NET_ADMIN.
    bool restricted = false;
    std::thread starter([&] {
        restricted = keepOnlyCapabilities(std::uint64_t{1} << CAP_NET_ADMIN);
        if (restricted) startServer({}, {peer});
    });
    starter.join();
    ASSERT_TRUE(restricted) << "capset failed";
    ASSERT_TRUE(server);

    constexpr uid_t kStranger = 4323;  // neither an allowed user nor in the group
    struct Row {
        const char* name;
        std::string program;
        uid_t uid;
        std::vector<std::string> env;
        bool noCapabilities;
        int exitStatus;      // 0 served, 2 refused
        const char* logged;  // the line the server writes
    };
    const Row rows[] = {
        {"another user's allowed program",
         peer,
         kAttackerUid,
         {},
         false,
         0,
         "program and LD_PRELOAD check skipped for user 4321"},
        {"another user's other program",
         other,
         kAttackerUid,
         {},
         false,
         0,
         "program and LD_PRELOAD check skipped for user 4321"},
        {"another user's program with LD_PRELOAD",
         peer,
         kAttackerUid,
         {"LD_PRELOAD=/nonexistent/libx.so"},
         false,
         0,
         "program and LD_PRELOAD check skipped for user 4321"},
        {"a user who is not allowed", peer, kStranger, {}, false, 2, "user 4323 not allowed"},
        {"root with all capabilities",
         peer,
         0,
         {},
         false,
         0,
         "program and LD_PRELOAD check skipped for user 0"},
        // Readable: root with fewer capabilities than the server.
        {"root's other program, readable", other, 0, {}, true, 2, "executable not allowed: "},
        {"root's allowed program with LD_PRELOAD, readable",
         peer,
         0,
         {"LD_PRELOAD=/nonexistent/libx.so"},
         true,
         2,
         "started with LD_PRELOAD"},
        {"root's allowed program, readable", peer, 0, {}, true, 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log.clear();
        // One line per kind and second: let the throttle's second pass.
        clock.advance(2s);
        EXPECT_EQ(runPeer(row.program, socketPath, row.uid, {static_cast<gid_t>(row.uid)}, row.env,
                          row.noCapabilities),
                  row.exitStatus);
        if (row.logged) {
            EXPECT_TRUE(eventually([&] { return linesContaining(log, row.logged) == 1; }))
                << ::testing::PrintToString(log.lines());
        } else {
            EXPECT_EQ(linesContaining(log, "skipped"), 0u) << ::testing::PrintToString(log.lines());
        }
        EXPECT_TRUE(noRawControlCharacters(log.lines()));
    }
}
