// What a client sends reaches the helper's log only escaped: a route, a profile
// option's name or a DNS server cannot start a line of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/SystemLog.h"
#include "core/VirtualMainQueue.h"
#include "helper/VpnHelperService.h"

namespace kova::helper {
namespace {

class NoDns final : public TunnelDns {
  public:
    void apply(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
               bool) override {}
    void revert(const std::string&) override {}
};

// A profile the filter passes: the route is what the helper skips.
const std::string kProfile =
    "client\ndev tun\nnobind\npersist-key\nremote-cert-tls server\nverb 3\n"
    "<connection>\nproto udp\nremote 192.0.2.10 1194\nresolv-retry 3\n</connection>\n"
    "<ca>\n-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n</ca>\n"
    "<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>\n<tls-crypt>\nTLSCRYPT\n</tls-crypt>\n";

TEST(HelperLog, ClientTextsAreEscapedOnEveryLine) {
    struct Row {
        const char* name;
        std::vector<std::string> routes;
        std::string logged;  // the escaped text on the skip's line
    };
    const std::vector<Row> rows = {
        {"a route with a line break",
         {"10.0.0.0/8\nnet.kova.helper: forged line"},
         "10.0.0.0/8\\nnet.kova.helper: forged line"},
        {"a route with a terminal escape", {"10.0.0.0/8\x1b[2J"}, "10.0.0.0/8\\x1b[2J"},
        {"a route with a carriage return", {"1.2.3.4/32\rforged"}, "1.2.3.4/32\\rforged"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualMainQueue queue;
        RecordingLog log;
        NoDns dns;
        VpnHelperService service(queue, log, dns, {"/nonexistent/openvpn", "/nonexistent"});
        std::optional<HelperConnectReply> reply;
        service.connectWithConfig(kProfile, std::nullopt, std::nullopt, 2, row.routes,
                                  [&](HelperConnectReply r) { reply = std::move(r); });
        queue.runPending();
        // The bad route is left out, not held against the profile; this service then
        // fails on its missing folder.
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_FALSE(reply->refused);
        const auto lines = log.lines();
        const auto skipped = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Route skipped: \"") != std::string::npos;
        });
        ASSERT_NE(skipped, lines.end());
        EXPECT_NE(skipped->find(row.logged), std::string::npos) << *skipped;
        for (const auto& line : lines) {
            for (const unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line;
        }
    }
}

}  // namespace
}  // namespace kova::helper
