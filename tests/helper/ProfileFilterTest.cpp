// The allow-list applied to whole profiles: what is refused, with a message
// naming the option, and what reaches OpenVPN for a profile that passes.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "helper/ProfileFilter.h"

namespace kova::helper {
namespace {

const std::string kKeys =
    "<ca>\n-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n</ca>\n"
    "<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>\n<tls-crypt>\nTLSCRYPT\n</tls-crypt>\n";

// What the application sends for a directory server (template, connection
// blocks, keys, metadata, local-network directives).
const std::string kAssembled =
    "client\ndev tun\nnobind\npersist-key\nremote-cert-tls server\nverb 3\n"
    "dhcp-option DNS 10.8.0.1\ndhcp-option DOMAIN vpn.example\n\n"
    "<connection>\nproto udp\nremote 192.0.2.10 1194\nresolv-retry 3\n</connection>\n\n"
    "\n<connection>\nproto udp6\nremote 2001:db8::10 1194\nresolv-retry 3\n</connection>\n\n" +
    kKeys +
    "\nsetenv PUSH_PEER_INFO\nsetenv UV_KOVA_OS_TYPE linux\nsetenv UV_KOVA_APP_VERSION 1.0.0.1\n"
    "setenv UV_KOVA_DEVICE_ID M0123456789ABCDE\n"
    "\n# KOVA local network access (net_gateway)\n"
    "route 192.168.1.0 255.255.255.0 net_gateway\nroute 224.0.0.0 240.0.0.0 net_gateway\n"
    "route 255.255.255.255 255.255.255.255 net_gateway\n";

// Each line is put into a profile that is otherwise acceptable, so a refusal can only come from
// that line. The same option names may pass in another form: "dev tun" and an inline "ca" block
// are accepted in kAssembled, while "dev tap0" and "ca" with a path are refused here.
TEST(ProfileFilter, RefusesEveryWayToRunLoadOrReadSomething) {
    struct Case {
        std::string line;
        std::string named;  // the text the message must contain
    };
    // Besides plain options, the list covers ways around a check on the name alone: an option
    // nested in a connection block, one written as an inline block, an unknown option, and known
    // options with a bad argument, such as a DNS server with a port or a remote that starts with a
    // dash.
    const std::vector<Case> cases = {
        {"up /bin/sh", "\"up\""},
        {"down /bin/sh", "\"down\""},
        {"route-up /bin/sh", "\"route-up\""},
        {"route-pre-down /bin/sh", "\"route-pre-down\""},
        {"ipchange /bin/sh", "\"ipchange\""},
        {"tls-verify /bin/sh", "\"tls-verify\""},
        {"learn-address /bin/sh", "\"learn-address\""},
        {"client-connect /bin/sh", "\"client-connect\""},
        {"client-disconnect /bin/sh", "\"client-disconnect\""},
        {"auth-user-pass-verify /bin/sh via-env", "\"auth-user-pass-verify\""},
        {"plugin /tmp/evil.so", "\"plugin\""},
        {"script-security 2", "\"script-security\""},
        {"iproute /tmp/ip", "\"iproute\""},
        {"dns-updown /bin/sh", "\"dns-updown\""},
        {"engine dynamic", "\"engine\""},
        {"providers legacy", "\"providers\""},
        {"config /etc/shadow", "\"config\""},
        {"management 127.0.0.1 7505", "\"management\""},
        {"management-client", "\"management-client\""},
        {"management-hold", "\"management-hold\""},
        {"log /etc/cron.d/x", "\"log\""},
        {"log-append /etc/cron.d/x", "\"log-append\""},
        {"writepid /etc/passwd", "\"writepid\""},
        {"status /etc/passwd 1", "\"status\""},
        {"cd /", "\"cd\""},
        {"chroot /tmp", "\"chroot\""},
        {"user nobody", "\"user\""},
        {"group nogroup", "\"group\""},
        {"ca /etc/ssl/private/ca.pem", "\"ca\""},
        {"tls-auth /root/ta.key 1", "\"tls-auth\""},
        {"auth-user-pass /root/creds", "\"auth-user-pass\""},
        {"askpass /root/pass", "\"askpass\""},
        {"dev-node /dev/sda", "\"dev-node\""},
        {"capath /root", "\"capath\""},
        {"http-proxy proxy.example 8080 /root/creds basic", "\"http-proxy\""},
        {"http-proxy proxy.example 8080 stdin", "\"http-proxy\""},
        {"tmp-dir /etc", "\"tmp-dir\""},
        {"server 10.8.0.0 255.255.255.0", "\"server\""},
        {"mode server", "\"mode\""},
        {"dev tap0", "\"dev\""},
        {"remote -x 1194", "\"remote\""},
        {"unheard-of-option 1", "\"unheard-of-option\""},
        {"dhcp-option DNS 10.0.0.1;reboot", "\"dhcp-option\""},
        {"dhcp-option DNS \"10.0.0.1 10.0.0.2\"", "\"dhcp-option\""},
        {"dhcp-option DNS 10.0.0.1:53", "\"dhcp-option\""},
        {"dhcp-option DNS [2001:db8::1]", "\"dhcp-option\""},
        {"dhcp-option DNS6 fe80::1%eth0", "\"dhcp-option\""},
        {"dhcp-option DOMAIN \"a$(reboot)\"", "\"dhcp-option\""},
        {"setenv UV_X \"a\x01b\"", "\"setenv\""},
        {"<connection>\nremote 192.0.2.1\nup /bin/sh\n</connection>", "\"up\""},
        {"<up>\n/bin/sh\n</up>", "\"up\""},
        {"obfuscate 7 12", "\"obfuscate\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The newline after the case closes its last line. Without it, "</up>" or "up /bin/sh"
        // would run into the "<ca>" tag that opens kKeys.
        auto filtered = filterProfile("client\n" + c.line + "\n" + kKeys);
        // An accepted line ends the whole test here, because the next statement reads error(),
        // which only a refused result has. The cases after it are then not run; the trace above
        // tells which line it was.
        ASSERT_FALSE(filtered.ok());
        // The quotes are part of the searched text, so a message about "log-append" does not count
        // as naming "log".
        EXPECT_NE(filtered.error().message.find(c.named), std::string::npos)
            << filtered.error().message;
    }
}

// The table above only asks that the option is named. This one also pins the wording of the
// reason, so that a user with such a profile learns more than that an option is not allowed.
TEST(ProfileFilter, ObfuscationIsRefusedWithItsOwnReason) {
    auto filtered = filterProfile("client\nobfuscate 7\n" + kKeys);
    ASSERT_FALSE(filtered.ok());
    EXPECT_NE(filtered.error().message.find("scrambled transport"), std::string::npos);
}

// Follows one realistic profile through the full path: filter, render, filter again. The first
// half fixes what is extracted and in which order, the second half that nothing changes when the
// rendered text is read back.
TEST(ProfileFilter, AnAssembledProfilePassesAndRendersToTheSameOptions) {
    auto filtered = filterProfile(kAssembled);
    ASSERT_TRUE(filtered.ok()) << filtered.error().message;
    const auto& p = filtered.value();
    EXPECT_EQ(p.dnsServers, (std::vector<std::string>{"10.8.0.1"}));
    EXPECT_EQ(p.dnsDomains, (std::vector<std::string>{"vpn.example"}));
    // Two top-level lines disappear from this profile, "verb" and "dev", but only "verb" is
    // reported as ignored.
    EXPECT_EQ(p.ignored, (std::vector<std::string>{"verb"}));
    EXPECT_FALSE(p.asksForCredentials);

    // The order matters as well as the content: top-level directives keep the order of the
    // profile, then comes what was lifted out of connection blocks, then the blocks. Both blocks
    // hold "resolv-retry 3", yet the name appears once.
    std::vector<std::string> names;
    for (const auto& d : p.directives) names.push_back(d.name);
    // "dev" is checked and dropped (the service names its own device); connection
    // blocks come last.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "client",      "nobind",       "persist-key", "remote-cert-tls",
                         "dhcp-option", "dhcp-option",  "ca",          "cert",
                         "key",         "tls-crypt",    "setenv",      "setenv",
                         "setenv",      "setenv",       "route",       "route",
                         "route",       "resolv-retry", "connection",  "connection"}));

    // What OpenVPN gets reads back to exactly the same options.
    auto rendered = renderDirectives(p.directives);
    ASSERT_TRUE(rendered.ok());
    auto again = filterProfile(rendered.value());
    ASSERT_TRUE(again.ok()) << again.error().message << "\n" << rendered.value();
    // Equal sizes are asserted first because the loop indexes both lists with the same i.
    ASSERT_EQ(again.value().directives.size(), p.directives.size());
    for (std::size_t i = 0; i < p.directives.size(); ++i) {
        SCOPED_TRACE(p.directives[i].name);
        EXPECT_EQ(again.value().directives[i].name, p.directives[i].name);
        EXPECT_EQ(again.value().directives[i].args, p.directives[i].args);
        // For a "connection" directive this compares the text of the whole block, so the remotes
        // inside the blocks are covered too.
        EXPECT_EQ(again.value().directives[i].inlineBody, p.directives[i].inlineBody);
    }
    // OpenVPN refuses "resolv-retry" inside a connection block: it is lifted out, once.
    EXPECT_NE(rendered.value().find(
                  "resolv-retry \"3\"\n<connection>\nproto \"udp\"\nremote \"192.0.2.10\" "
                  "\"1194\"\n</connection>\n<connection>\nproto \"udp6\"\n"
                  "remote \"2001:db8::10\" \"1194\"\n</connection>\n"),
              std::string::npos)
        << rendered.value();
}

// Filters `text`, renders it, and expects the rendering to filter to the same
// directives and to render to the same text again: what was checked is what OpenVPN reads.
void expectReadsBackTheSame(const std::string& text) {
    // A failed ASSERT in here returns from this helper only; the calling test carries on with its
    // next statement. The result is still marked as failed.
    auto first = filterProfile(text);
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto rendered = renderDirectives(first.value().directives);
    ASSERT_TRUE(rendered.ok()) << rendered.error().message;
    auto second = filterProfile(rendered.value());
    ASSERT_TRUE(second.ok()) << second.error().message;
    // Ignored options never made it into the directives of the first pass, so the rendered text
    // has none left to ignore. An entry here would mean that the renderer writes something the
    // filter drops.
    EXPECT_TRUE(second.value().ignored.empty());
    const auto& a = first.value().directives;
    const auto& b = second.value().directives;
    ASSERT_EQ(a.size(), b.size()) << rendered.value();
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].args, b[i].args);
        // A directive without a body and one with an empty body are different values here, so
        // turning "<ca></ca>" into a bare "ca" would be caught.
        EXPECT_EQ(a[i].inlineBody, b[i].inlineBody);
    }
    // Equal directives must also give equal text, byte for byte, so a further round cannot drift.
    EXPECT_EQ(renderDirectives(b).value(), rendered.value());
    // The DNS lists are gathered again from the rendered text. Their order is compared too, since
    // lifting options out of blocks moves them.
    EXPECT_EQ(second.value().dnsServers, first.value().dnsServers);
    EXPECT_EQ(second.value().dnsDomains, first.value().dnsDomains);
}

// Carriage returns are where the filter and a later reader could disagree about line ends. Each
// case fixes the cleaned body first and then checks that a second reading does not strip anything
// more.
TEST(ProfileFilter, CarriageReturnsReadBackTheSame) {
    struct Case {
        const char* name;
        std::string text;
        std::string caBody;  // what the filter hands on
    };
    // The rule behind the expected bodies: the whole run of CRs before a line feed goes, so
    // "A\r\r\r\n\r\n" becomes "A\n\n" and the blank line survives. A CR followed by other text
    // stays, as in "A\rB". One directly before the closing tag neither hides the tag nor ends up
    // in the body.
    const std::vector<Case> cases = {
        {"blank body line of two CRs", "<ca>\n\r\r\n</ca>", "\n"},
        {"CR LF profile", "client\r\n<ca>\r\nA\r\nB\r\n</ca>\r\n", "A\nB\n"},
        {"runs of CRs", "<ca>\nA\r\r\r\n\r\n</ca>\r\r\n", "A\n\n"},
        {"CR inside a line stays", "<ca>\nA\rB\n\rC\r\n</ca>\n", "A\rB\n\rC\n"},
        {"CR before the closing tag", "<ca>\nA\n\r</ca>\n", "A\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto filtered = filterProfile(c.text);
        ASSERT_TRUE(filtered.ok()) << filtered.error().message;
        const auto& d = filtered.value().directives;
        // The block is searched by name because its position differs: the CR LF case has "client"
        // before it.
        const auto ca =
            std::find_if(d.begin(), d.end(), [](const auto& x) { return x.name == "ca"; });
        // Stops before the iterator is dereferenced when the block was lost.
        ASSERT_NE(ca, d.end());
        EXPECT_EQ(ca->inlineBody, c.caBody);
        expectReadsBackTheSame(c.text);
    }
}

// Four profiles show the three treatments of an option inside a connection block: it stays there
// (tls-crypt, tls-auth), it is lifted to the top level once (an identical ca, DNS options), or the
// profile is refused (differing ca blocks).
TEST(ProfileFilter, ConnectionBlocksKeepTheirOwnKeys) {
    // Has no "ca" of its own, so each profile below decides where the CA stands, at the top level
    // or in the blocks.
    const std::string client = "client\n<cert>\nC\n</cert>\n<key>\nK\n</key>\n";
    // The inner text must bring its own final newline, or its last line would merge with the
    // closing tag.
    auto block = [](const std::string& host, const std::string& inner) {
        return "<connection>\nremote " + host + " 1194\n" + inner + "</connection>\n";
    };
    // The TLS wrapping key may differ per block, and OpenVPN reads it there.
    const std::string perBlock =
        client + "<ca>\nCA\n</ca>\n" + block("192.0.2.1", "<tls-crypt>\nT1\n</tls-crypt>\n") +
        block("192.0.2.2", "key-direction 1\n<tls-auth>\nT2\n</tls-auth>\n");
    auto filtered = filterProfile(perBlock);
    ASSERT_TRUE(filtered.ok()) << filtered.error().message;
    std::vector<std::string> bodies;
    for (const auto& d : filtered.value().directives) {
        // The body of a connection directive is text the filter has already rewritten: arguments
        // come out quoted, so "key-direction 1" is expected as "key-direction \"1\"".
        if (d.name == "connection") bodies.push_back(*d.inlineBody);
        // A wrapping key found at the top level would apply to both connections, although each
        // block brought its own.
        EXPECT_NE(d.name, "tls-crypt");
        EXPECT_NE(d.name, "tls-auth");
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          "remote \"192.0.2.1\" \"1194\"\n<tls-crypt>\nT1\n</tls-crypt>\n",
                          "remote \"192.0.2.2\" \"1194\"\nkey-direction \"1\"\n"
                          "<tls-auth>\nT2\n</tls-auth>\n"}));
    expectReadsBackTheSame(perBlock);

    // The CA is one for the whole profile: the same one in every block is lifted once,
    // different ones are refused instead of losing all but one.
    const std::string sameCa =
        client + block("192.0.2.1", "<ca>\nCA\n</ca>\n") + block("192.0.2.2", "<ca>\nCA\n</ca>\n");
    auto same = filterProfile(sameCa);
    ASSERT_TRUE(same.ok()) << same.error().message;
    // Two blocks with the same body must leave one directive, not two.
    EXPECT_EQ(std::count_if(same.value().directives.begin(), same.value().directives.end(),
                            [](const auto& d) { return d.name == "ca"; }),
              1);
    expectReadsBackTheSame(sameCa);

    // Name servers lifted out of blocks count where OpenVPN reads them, once.
    const std::string dns =
        "client\n" + block("192.0.2.1", "dhcp-option DNS 10.0.0.2\ndhcp-option DOMAIN b.test\n") +
        block("192.0.2.2", "dhcp-option DNS 10.0.0.2\n") +
        "dhcp-option DNS 10.0.0.1\ndhcp-option DOMAIN a.test\n";
    auto lifted = filterProfile(dns);
    ASSERT_TRUE(lifted.ok()) << lifted.error().message;
    EXPECT_EQ(lifted.value().dnsServers, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(lifted.value().dnsDomains, (std::vector<std::string>{"a.test", "b.test"}));
    expectReadsBackTheSame(dns);

    auto different = filterProfile(client + block("192.0.2.1", "<ca>\nCA1\n</ca>\n") +
                                   block("192.0.2.2", "<ca>\nCA2\n</ca>\n"));
    ASSERT_FALSE(different.ok());
    EXPECT_EQ(different.error().message,
              "The VPN profile's connection blocks carry different \"ca\" blocks (line 16); "
              "OpenVPN takes one for all connections.");
}

// These options do not make a profile fail; they are left out and reported. That differs from the
// refusals above, where the whole profile is turned down.
TEST(ProfileFilter, DropsWhatTheServiceDecidesItself) {
    auto filtered = filterProfile(
        "client\nverb 11\nredirect-gateway def1\nroute-noexec\nconnect-retry-max 99\n"
        "daemon\nsetenv FORWARD_COMPATIBLE 1\nsetenv opt block-outside-dns\n" +
        kKeys);
    ASSERT_TRUE(filtered.ok()) << filtered.error().message;
    std::vector<std::string> kept;
    for (const auto& d : filtered.value().directives) kept.push_back(d.name);
    EXPECT_EQ(kept, (std::vector<std::string>{"client", "ca", "cert", "key", "tls-crypt"}));
    // Seven lines are dropped, and both setenv lines count separately. Other setenv lines pass, as
    // the UV_ ones in kAssembled do, so the decision depends on the variable and not on the option
    // alone.
    EXPECT_EQ(filtered.value().ignored.size(), 7u);
}

// "auth-user-pass" has three outcomes: bare, it passes and sets the flag; with an inline body the
// credentials are already there and the flag stays off; with a file path it is refused, as the
// first test shows.
TEST(ProfileFilter, CredentialPromptIsNoticed) {
    auto bare = filterProfile("client\nauth-user-pass\n" + kKeys);
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare.value().asksForCredentials);
    auto inlined =
        filterProfile("client\n<auth-user-pass>\nuser\npass\n</auth-user-pass>\n" + kKeys);
    ASSERT_TRUE(inlined.ok());
    EXPECT_FALSE(inlined.value().asksForCredentials);
}

// A bare address is the address and nothing else: no port, brackets, zone, prefix length, host
// name or surrounding space. Several of the bad forms also appear as refused "dhcp-option DNS"
// values in the first test.
TEST(ProfileFilter, BareAddresses) {
    for (const char* good : {"10.0.0.1", "2001:db8::1", "::1"})
        EXPECT_TRUE(isBareAddress(good)) << good;
    for (const char* bad : {"", "10.0.0.1:53", "[::1]", "fe80::1%eth0", "10.0.0.1/32", "host",
                            " 10.0.0.1", "10.0.0.1 ", "010.0.0.1x"}) {
        EXPECT_FALSE(isBareAddress(bad)) << bad;
    }
}

}  // namespace
}  // namespace kova::helper
