#include "ipc/PeerPolicy.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

#include "ipc/UnixSocket.h"
#include "kova/BuildSettings.h"

namespace kova::ipc {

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

    const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0) peer.executable.assign(target, static_cast<std::size_t>(n));
    return peer;
}

std::string PeerPolicy::refusalReason(const PeerCredentials& peer) const {
    const bool uidOk =
        std::find(allowedUids.begin(), allowedUids.end(), peer.uid) != allowedUids.end();
    const bool groupOk = allowedGroup && (peer.gid == *allowedGroup ||
                                          std::find(peer.groups.begin(), peer.groups.end(),
                                                    *allowedGroup) != peer.groups.end());
    if (!uidOk && !groupOk) return "user " + std::to_string(peer.uid) + " not allowed";
    // A replaced binary shows as "<path> (deleted)" and so never matches.
    if (peer.executable.empty() || std::find(allowedExecutables.begin(), allowedExecutables.end(),
                                             peer.executable) == allowedExecutables.end()) {
        return "executable not allowed: " +
               (peer.executable.empty() ? std::string("(unknown)") : peer.executable);
    }
    return {};
}

PeerPolicy PeerPolicy::standard() {
    PeerPolicy policy;
    if (const group* g = ::getgrnam(kServiceGroupName)) policy.allowedGroup = g->gr_gid;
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
