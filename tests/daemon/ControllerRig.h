// The server controller on the fake ports and virtual time, shared by the controller's
// tests, with a real server folder in a temporary directory.
#pragma once

#include <unistd.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/PlatformConstants.h"
#include "core/SystemLog.h"
#include "core/VirtualMainQueue.h"
#include "daemon/NatRules.h"
#include "daemon/ServerController.h"
#include "tests/daemon/FakeServerPorts.h"
#include "tests/daemon/FakeSystemCommands.h"
#include "tests/support/TempDir.h"

namespace kova::daemon::test {

struct RecordingDelegate final : ServerControllerDelegate {
    void serverControllerDidChangeState(int state, const StatusInfo& info) override {
        states.push_back(state);
        last = info;
    }
    std::vector<int> states;
    StatusInfo last;
};

// A server configuration of the shape the backend sends.
inline constexpr const char* kServerConf =
    "port 1194\nproto udp\ndev tun\ntopology subnet\nserver 10.8.0.0 255.255.255.0\n"
    "ca keys/ca.crt\ncert keys/server.crt\nkey keys/server.key\ndh keys/dh.pem\n"
    "tls-crypt keys/ta.key\nkeepalive 10 60\npersist-key\npersist-tun\n"
    "log logs/openvpn.log\nverb 3\n";

inline ServerPKI samplePki() {
    return {"CA PEM\n", "CERT PEM\n", "KEY PEM\n", "DH PEM\n", "TA KEY\n"};
}

// The controller on fakes and virtual time, with a real server folder and an
// "installed" server executable of the test's own in another folder.
struct Rig {
    Rig() {
        controller.setDelegate(&delegate);
        EXPECT_FALSE(writeFileAtomically(installedBinary(), "#!/bin/sh\nexit 0\n", 0755));
    }

    std::string installedBinary() const { return installDir.file("openvpn"); }
    std::string staged() const {
        return dir.file("bin/" + std::string(platform::kServerExecutableName));
    }
    // Puts an executable in the server folder as a configure would (for restores).
    void stageBinary() {
        makeDirectories(dir.file("bin"));
        ASSERT_FALSE(writeFileAtomically(staged(), "#!/bin/sh\n", 0755));
    }
    ConfigureResult configure(int port = 1194, const std::string& config = kServerConf) {
        return controller.configureWithServerBinary(installedBinary(), config, samplePki(), port);
    }
    void configureAndStart() {
        ASSERT_TRUE(configure().ok);
        ASSERT_EQ(controller.startServer(), std::nullopt);
    }
    bool tableLoaded() const {
        for (const auto& c : commands.calls) {
            if (c.argv == std::vector<std::string>{kNftPath, "-f", "-"} &&
                c.input.find("masquerade") != std::string::npos)
                return true;
        }
        return false;
    }
    int nftTableDeletes() const {
        int n = 0;
        for (const auto& c : commands.calls) n += c.argv == nftDeleteTableArgs();
        return n;
    }

    kova::test::TempDir dir;
    kova::test::TempDir installDir;
    VirtualMainQueue queue;
    FakeSystemCommands commands;
    FakeLauncher launcher;
    FakeInterface iface;
    FakeForwarding forwarding;
    FakeAwake awake;
    FakeClients clients;
    RecordingPauses pauses;
    RecordingLog log;
    RecordingDelegate delegate;
    ServerController controller{
        {queue, commands, launcher, iface, forwarding, awake, clients, pauses, log},
        dir.path(),
        {installDir.file("openvpn"), ::geteuid()}};
};

}  // namespace kova::daemon::test
