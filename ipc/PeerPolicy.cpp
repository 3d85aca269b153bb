#include "ipc/PeerPolicy.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <sstream>
#include <string_view>

#include "ipc/UnixSocket.h"
#include "kova/BuildSettings.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack it
#endif

namespace kova::ipc {

namespace {

// Environments larger than this are read only this far.
constexpr std::size_t kMaxEnvironmentBytes = 1024 * 1024;

// What was read; `error` is the errno of a failed open or read (0 otherwise).
std::string readSmallFile(const std::string& path, std::size_t limit, int* error = nullptr) {
    if (error) *error = 0;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string text;
    if (!fd.valid()) {
        if (error) *error = errno;
        return text;
    }
    char buf[8192];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && error) *error = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The kernel hides it from us for lack of privilege (not because it is gone).
bool deniedForPrivilege(int error) {
    return error == EACCES || error == EPERM;
}

// The process a pidfd refers to, in our PID namespace; nothing when it has ended.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    const std::string info = readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd), 64 * 1024);
    const auto at = info.find("\nPid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest(info);
    rest.remove_prefix(at + 5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    long long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool pidfdAlive(int pidfd) {
    // Without CAP_KILL another user's live process answers EPERM; only ESRCH
    // means it has ended.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

bool environmentPreloads(std::string_view environ) {
    while (!environ.empty()) {
        const auto end = environ.find('\0');
        const std::string_view entry = environ.substr(0, end);
        if (entry.starts_with("LD_PRELOAD=") && entry.size() > std::strlen("LD_PRELOAD=")) {
            return true;
        }
        if (end == std::string_view::npos) break;
        environ.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

Result<PeerCredentials> readPeerCredentials(int fd) {
    PeerCredentials peer;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        return Error{std::string(kSocketErrorDomain), errno, "SO_PEERCRED failed"};
    }
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;

    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; ++tries) {
        socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
            groups.resize(glen / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE) break;
        groups.resize(glen / sizeof(gid_t) + 1);
    }

    // With a pidfd, /proc is read for the process the pidfd pins, and the reading
    // counts only if that process still lives afterwards: then its PID cannot
    // have passed to another process in between.
    int pidfdValue = -1;
    socklen_t pidfdLen = sizeof(pidfdValue);
    FileDescriptor pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfdValue, &pidfdLen) == 0) {
        pidfd = FileDescriptor(pidfdValue);
    }
    pid_t procPid = cred.pid;
    if (pidfd.valid()) {
        auto pinned = pidOfPidfd(pidfd.get());
        if (!pinned) return peer;  // gone already: nothing about it can be read
        procPid = *pinned;
    }

    const std::string dir = "/proc/" + std::to_string(procPid);
    char target[PATH_MAX];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof(target) - 1);
    if (n > 0) {
        peer.executable.assign(target, static_cast<std::size_t>(n));
    } else {
        peer.executableUnreadable = n < 0 && deniedForPrivilege(errno);
    }
    int environError = 0;
    peer.preloadsLibraries =
        environmentPreloads(readSmallFile(dir + "/environ", kMaxEnvironmentBytes, &environError));
    peer.environmentUnreadable = deniedForPrivilege(environError);

    if (pidfd.valid() && !pidfdAlive(pidfd.get())) {
        // Gone: nothing read about it counts, and nothing may be skipped for it.
        peer.executable.clear();
        peer.preloadsLibraries = false;
        peer.executableUnreadable = false;
        peer.environmentUnreadable = false;
    }
    return peer;
}

std::string PeerPolicy::refusalReason(const PeerCredentials& peer) const {
    const bool uidOk =
        std::find(allowedUids.begin(), allowedUids.end(), peer.uid) != allowedUids.end();
    const bool groupOk = allowedGroup && (peer.gid == *allowedGroup ||
                                          std::find(peer.groups.begin(), peer.groups.end(),
                                                    *allowedGroup) != peer.groups.end());
    if (!uidOk && !groupOk) return "user " + std::to_string(peer.uid) + " not allowed";
    if (!checkProgram) return {};
    // The program checks are made wherever the kernel lets us read the program;
    // withheld for lack of privilege, the user check above has decided.
    // A replaced binary shows as "<path> (deleted)" and so never matches.
    if (!peer.executableUnreadable &&
        (peer.executable.empty() || std::find(allowedExecutables.begin(), allowedExecutables.end(),
                                              peer.executable) == allowedExecutables.end())) {
        return "executable not allowed: " +
               (peer.executable.empty() ? std::string("(unknown)") : peer.executable);
    }
    if (peer.preloadsLibraries) {
        return "started with LD_PRELOAD: " +
               (peer.executable.empty() ? std::string("(unknown)") : peer.executable);
    }
    return {};
}

std::string PeerPolicy::skippedChecks(const PeerCredentials& peer) {
    std::string skipped;
    if (peer.executableUnreadable) skipped = "program";
    if (peer.environmentUnreadable) skipped += skipped.empty() ? "LD_PRELOAD" : " and LD_PRELOAD";
    if (skipped.empty()) return {};
    return skipped + " check skipped for user " + std::to_string(peer.uid) +
           ": not readable without the privilege to inspect other processes";
}

std::optional<gid_t> groupIdForName(const std::string& name) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buf(16 * 1024);
    for (int tries = 0; tries < 4; ++tries) {
        const int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        return found->gr_gid;
    }
    return std::nullopt;
}

PeerPolicy PeerPolicy::standard(const std::string& groupName) {
    PeerPolicy policy;
    policy.allowedGroup = groupIdForName(groupName);
    policy.allowedExecutables.emplace_back(build::kInstalledAppPath);
    for (auto& path : readAllowedClientsFile(kAllowedClientsFile)) {
        policy.allowedExecutables.push_back(std::move(path));
    }
    return policy;
}
std::vector<std::string> readAllowedClientsFile(const std::string& path, uid_t requiredOwner) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != requiredOwner ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > 64 * 1024) {
        return {};
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));

    std::vector<std::string> paths;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line.erase(0, start);
        if (line[0] == '/') paths.push_back(line);
    }
    return paths;
}

}  // namespace kova::ipc
