/*
 * Builds network namespaces with the ip tool and starts programs inside them. Commands go through
 * start(), which spawns a child with chosen output descriptors; run() and output() wait for it,
 * while spawn() records its pid for stop() and the destructor. Namespaces have to exist before
 * link() can join them. Sending UDP needs no child: a thread of this process does it.
 */
#include "tests/support/NetnsLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace kova::test {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// For example, {"ls", "-l"} in namespace "n" becomes ip netns exec n ls -l. ip replaces itself
// with the program, so the pid is the program's own.
std::vector<std::string> inNamespace(const std::string& ns, const std::vector<std::string>& argv) {
    if (ns.empty()) return argv;
    std::vector<std::string> full{kIp, "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

pid_t start(const std::vector<std::string>& argv, int outFd, int errFd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates lack the close-on-exec flag, so they reach the program while the originals
    // close. A negative descriptor leaves that stream inherited.
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

NetnsLab::NetnsLab(std::string tag) : tag_(std::move(tag)) {}

NetnsLab::~NetnsLab() {
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) stop(*it, SIGTERM);
    for (const auto& ns : namespaces_) (void)run("", {kIp, "netns", "del", ns});
}

bool NetnsLab::runningAsRoot() {
    return ::geteuid() == 0;
}

std::string NetnsLab::addNamespace(const std::string& role) {
    // A role must be unique within a lab: the name is deleted before it is added, to clear a
    // leftover, so a repeat would remove the earlier namespace.
    const std::string name = "kova-" + tag_ + std::to_string(::getpid()) + "-" + role;
    (void)run("", {kIp, "netns", "del", name});
    if (!run("", {kIp, "netns", "add", name})) return {};
    // Recorded before loopback is brought up, so the destructor deletes it even if that step
    // fails.
    namespaces_.push_back(name);
    if (!run(name, {kIp, "link", "set", "lo", "up"})) return {};
    return name;
}

bool NetnsLab::link(const std::string& nsA, const std::string& cidrA, const std::string& nsB,
                    const std::string& cidrB, std::string* nameA, std::string* nameB) {
    // Linux allows 15 characters in an interface name, hence the shortened pid: 1234567 gives
    // "kv34567x0a" and "kv34567x0b" for the first link.
    const std::string base =
        "kv" + std::to_string(::getpid() % 100000) + "x" + std::to_string(links_++);
    const std::string a = base + "a", b = base + "b";
    // Addresses are set after the move, since an interface loses them when it changes namespace.
    const bool ok = run("", {kIp, "link", "add", a, "type", "veth", "peer", "name", b}) &&
                    run("", {kIp, "link", "set", a, "netns", nsA}) &&
                    run("", {kIp, "link", "set", b, "netns", nsB}) &&
                    run(nsA, {kIp, "addr", "add", cidrA, "dev", a}) &&
                    run(nsB, {kIp, "addr", "add", cidrB, "dev", b}) &&
                    run(nsA, {kIp, "link", "set", a, "up"}) &&
                    run(nsB, {kIp, "link", "set", b, "up"});
    if (nameA) *nameA = a;
    if (nameB) *nameB = b;
    return ok;
}

bool NetnsLab::run(const std::string& ns, const std::vector<std::string>& argv) {
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = start(inNamespace(ns, argv), devnull, devnull);
    if (devnull >= 0) ::close(devnull);
    if (pid == 0) return false;
    const int status = waitFor(pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string NetnsLab::output(const std::string& ns, const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = start(inNamespace(ns, argv), fds[1], -1);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Waiting comes after the read has ended; a child that filled the pipe while nobody was
    // reading would block and never exit.
    if (pid != 0) waitFor(pid);
    return out;
}

pid_t NetnsLab::spawn(const std::string& ns, const std::vector<std::string>& argv,
                      const std::string& logPath) {
    const int fd = ::open(logPath.empty() ? "/dev/null" : logPath.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = start(inNamespace(ns, argv), fd, fd);
    if (fd >= 0) ::close(fd);
    if (pid != 0) processes_.push_back(pid);
    return pid;
}

void NetnsLab::stop(pid_t pid, int sig) {
    auto it = std::find(processes_.begin(), processes_.end(), pid);
    if (it == processes_.end()) return;
    // Forgotten before it is reaped, so that a second stop() cannot signal a pid the system has
    // since reused.
    processes_.erase(it);
    ::kill(pid, sig);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    waitFor(pid);
}

bool NetnsLab::sendUdp(const std::string& ns, const std::string& address, int port, int count,
                       int size) {
    bool ok = false;
    // setns() moves only the calling thread here, so a temporary thread enters the namespace and
    // the test's own thread stays where it is.
    std::thread sender([&] {
        const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
            if (nsFd >= 0) ::close(nsFd);
            return;
        }
        ::close(nsFd);
        sockaddr_storage to{};
        socklen_t toLength = 0;
        auto* to4 = reinterpret_cast<sockaddr_in*>(&to);
        auto* to6 = reinterpret_cast<sockaddr_in6*>(&to);
        if (::inet_pton(AF_INET, address.c_str(), &to4->sin_addr) == 1) {
            to4->sin_family = AF_INET;
            to4->sin_port = htons(static_cast<std::uint16_t>(port));
            toLength = sizeof(sockaddr_in);
        } else if (::inet_pton(AF_INET6, address.c_str(), &to6->sin6_addr) == 1) {
            to6->sin6_family = AF_INET6;
            to6->sin6_port = htons(static_cast<std::uint16_t>(port));
            toLength = sizeof(sockaddr_in6);
        } else {
            return;
        }
        const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        const std::string payload(static_cast<std::size_t>(size), 'k');
        ok = true;
        for (int i = 0; i < count; ++i) {
            // sendto() stands left of the &&, so the remaining datagrams are still sent after one
            // fails, while ok stays false.
            ok = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                          toLength) == static_cast<ssize_t>(payload.size()) &&
                 ok;
        }
        ::close(fd);
    });
    sender.join();
    return ok;
}

bool NetnsLab::alive(pid_t pid) {
    // Signal 0 only probes. The check on pid matters because kill(0, 0) addresses the caller's own
    // process group and would succeed for the 0 that spawn() returns on failure.
    return pid > 0 && ::kill(pid, 0) == 0;
}

}  // namespace kova::test
