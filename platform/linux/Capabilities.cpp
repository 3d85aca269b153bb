/*
 * Turns a space-separated list of capability names into a 64-bit mask by looking each word up in a
 * fixed table whose index is the capability's bit number.
 */
#include "platform/linux/Capabilities.h"

#include <array>
#include <sstream>
#include <string_view>

namespace kova {

namespace {

// In the kernel's numbering (linux/capability.h).
constexpr std::array<std::string_view, 41> kNames = {
    "CAP_CHOWN",
    "CAP_DAC_OVERRIDE",
    "CAP_DAC_READ_SEARCH",
    "CAP_FOWNER",
    "CAP_FSETID",
    "CAP_KILL",
    "CAP_SETGID",
    "CAP_SETUID",
    "CAP_SETPCAP",
    "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE",
    "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",
    "CAP_NET_RAW",
    "CAP_IPC_LOCK",
    "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",
    "CAP_SYS_RAWIO",
    "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",
    "CAP_SYS_ADMIN",
    "CAP_SYS_BOOT",
    "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME",
    "CAP_SYS_TTY_CONFIG",
    "CAP_MKNOD",
    "CAP_LEASE",
    "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL",
    "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",
    "CAP_MAC_ADMIN",
    "CAP_SYSLOG",
    "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",
    "CAP_AUDIT_READ",
    "CAP_PERFMON",
    "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

}  // namespace

// "CAP_KILL CAP_NET_ADMIN" finds indexes 5 and 12 and gives 0x20 | 0x1000 = 0x1020. An empty
// string gives the empty set, 0, which is a different answer from nothing.
std::optional<std::uint64_t> capabilitySetFromNames(const std::string& names) {
    std::uint64_t set = 0;
    std::istringstream words(names);
    std::string word;
    while (words >> word) {
        bool known = false;
        for (std::size_t number = 0; number < kNames.size(); ++number) {
            if (kNames[number] == word) {
                // The one is 64 bits wide because indexes run up to 40; a repeated name just sets
                // the same bit again.
                set |= std::uint64_t{1} << number;
                known = true;
            }
        }
        // One unknown word drops the whole set, so a misspelt name can't quietly yield a smaller
        // one.
        if (!known) return std::nullopt;
    }
    return set;
}

}  // namespace kova
