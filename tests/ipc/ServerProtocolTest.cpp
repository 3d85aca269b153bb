/*
 * Tests the typed requests, replies and pushes of the server protocol. Valid values are encoded,
 * carried through a real message frame by overTheWire, decoded and compared with the original.
 * Malformed ones start from a valid request with one edit, or are written out as JSON, and go
 * straight to the decoder, which has to refuse them. The cases thereby pin down the limits on
 * length, range and type that the decoders enforce on their own, whatever the sender did.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ipc/Message.h"
#include "ipc/ServerProtocol.h"

using namespace kova;

namespace {

// What the other side reads: the value as encoded into a frame and parsed back.
Json overTheWire(const Json& values) {
    // A reply serves as the envelope for requests and pushes too, because its values can be any of
    // these JSON objects; the id plays no part.
    auto frame = ipc::encodeMessage(ipc::Reply{1, values});
    EXPECT_TRUE(frame);
    // The first 4 bytes are the frame header, and the JSON text starts after them.
    auto parsed = ipc::parseMessage(frame ? frame->substr(4) : std::string());
    EXPECT_TRUE(parsed);
    return parsed ? std::get<ipc::Reply>(parsed.value()).values : Json();
}

// A request the decoder accepts in full, used both for the round trip and as the base that the
// malformed cases edit. The PKI entries and the config contain line breaks, which JSON has to
// escape and restore.
ServerConfigureRequest sampleConfigure() {
    return {"/usr/sbin/openvpn",
            "port 1194\nproto udp\n",
            {"-----BEGIN CERTIFICATE-----\nca\n", "cert", "key", "dh", "ta"},
            1194};
}

}  // namespace

TEST(ServerProtocolTest, EveryRequestReplyAndPushSurvivesTheWire) {
    const auto configure = sampleConfigure();
    auto c = decodeConfigureRequest(overTheWire(encodeConfigureRequest(configure)));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c.value(), configure);

    // The mode travels as a signed 64-bit number, and the decoder passes both extremes through
    // instead of limiting it to known modes. An empty owner and a non-ASCII one are valid as well.
    for (const ServerLANAccessRequest& lan :
         {ServerLANAccessRequest{0, "owner@example"}, ServerLANAccessRequest{2, ""},
          ServerLANAccessRequest{INT64_MIN, "x"}, ServerLANAccessRequest{INT64_MAX, "Zoë"}}) {
        SCOPED_TRACE(lan.mode);
        auto l = decodeLANAccessRequest(overTheWire(encodeLANAccessRequest(lan)));
        ASSERT_TRUE(l) << l.error().message;
        EXPECT_EQ(l.value(), lan);
    }

    for (const ServerConfigureReply& reply :
         {ServerConfigureReply{true, true, std::nullopt},
          ServerConfigureReply{false, false, "copy server binary: No such file or directory"}}) {
        auto r = decodeConfigureReply(overTheWire(encodeConfigureReply(reply)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value(), reply);
    }
    for (const ServerStartReply& reply :
         {ServerStartReply{true, std::nullopt}, ServerStartReply{false, "not configured"}}) {
        auto r = decodeStartReply(overTheWire(encodeStartReply(reply)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value(), reply);
    }
    for (bool ok : {true, false})
        EXPECT_EQ(decodeOkReply(overTheWire(encodeOkReply(ok))).value(), ok);
    EXPECT_EQ(decodeServerVersionReply(overTheWire(encodeServerVersionReply("0"))).value(), "0");

    // The state is sent twice, as its own field and inside info, and info holds a string, numbers
    // and a boolean so that the comparison covers each type.
    const HostStatus running{2, Json{{"state", 2},
                                     {"configured", true},
                                     {"portForward", "open"},
                                     {"port", 1194},
                                     {"lanAccess", 1},
                                     {"pid", 4242},
                                     {"clients", 3},
                                     {"lastError", "x"}}};
    auto s = decodeHostStatus(overTheWire(encodeHostStatus(running)));
    ASSERT_TRUE(s);
    EXPECT_EQ(s.value(), running);
    // Keys arrive sorted, not in the order the daemon set them.
    EXPECT_EQ(s.value().info.begin().key(), "clients");
}

TEST(ServerProtocolTest, AnErrorTravelsOnlyWithAFailure) {
    // This passes whether the encoder or the decoder drops the stale text. The start reply below
    // is written by hand, so there the decoder has to do it.
    auto c = decodeConfigureReply(overTheWire(encodeConfigureReply({true, false, "stale"})));
    ASSERT_TRUE(c);
    EXPECT_EQ(c.value().error, std::nullopt);
    auto s = decodeStartReply(Json{{"ok", true}, {"error", "stale"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s.value().error, std::nullopt);
}

TEST(ServerProtocolTest, KeysNotSentReadAsEmptyAndLeaveTheEarlierFiles) {
    Json args = encodeConfigureRequest(sampleConfigure());
    // Replaces the whole object, leaving one of the five entries.
    args["pki"] = Json{{"cert", "only the certificate"}};
    auto c = decodeConfigureRequest(args);
    ASSERT_TRUE(c) << c.error().message;
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(c.value().pki, (ServerPKIEntries{"", "only the certificate", "", "", ""}));
    // An empty object is accepted, while a request with no pki field at all is refused in the next
    // test.
    args["pki"] = Json::object();
    ASSERT_TRUE(decodeConfigureRequest(args));
}

TEST(ServerProtocolTest, MalformedRequestsAreRefused) {
    using Edit = std::function<void(Json&)>;
    // Each edit breaks one thing in a valid request. Strings with a NUL give their length
    // explicitly (7 + 1 + 1 = 9 for the binary), as they would otherwise end at the NUL and be
    // valid. Length cases exceed the limit by one, such as 1048577 bytes of config. The port must
    // be range-checked before it is narrowed: cut to 16 bits, -1194 would become 64342 and
    // UINT64_MAX would become 65535, both plausible ports.
    const struct {
        const char* name;
        Edit edit;
    } configureCases[] = {
        {"no binary", [](Json& a) { a.erase("serverBinary"); }},
        {"empty binary", [](Json& a) { a["serverBinary"] = ""; }},
        {"binary not a string", [](Json& a) { a["serverBinary"] = 7; }},
        {"binary with NUL", [](Json& a) { a["serverBinary"] = std::string("/bin/sh\0x", 9); }},
        {"binary too long", [](Json& a) { a["serverBinary"] = "/" + std::string(4096, 'a'); }},
        {"no config", [](Json& a) { a.erase("config"); }},
        {"config null", [](Json& a) { a["config"] = nullptr; }},
        {"config too long", [](Json& a) { a["config"] = std::string(1024 * 1024 + 1, 'x'); }},
        {"config with NUL", [](Json& a) { a["config"] = std::string("port 1\0up x", 11); }},
        {"no pki", [](Json& a) { a.erase("pki"); }},
        {"pki a list", [](Json& a) { a["pki"] = Json::array({"ca"}); }},
        {"pki unknown key", [](Json& a) { a["pki"]["plugin"] = "x"; }},
        {"pki entry a number", [](Json& a) { a["pki"]["key"] = 1; }},
        {"pki entry null", [](Json& a) { a["pki"]["ca"] = nullptr; }},
        {"pki entry too long", [](Json& a) { a["pki"]["dh"] = std::string(64 * 1024 + 1, 'x'); }},
        {"no port", [](Json& a) { a.erase("port"); }},
        {"port 0", [](Json& a) { a["port"] = 0; }},
        {"port 65536", [](Json& a) { a["port"] = 65536; }},
        {"port negative", [](Json& a) { a["port"] = -1194; }},
        {"port fractional", [](Json& a) { a["port"] = 1194.5; }},
        {"port a string", [](Json& a) { a["port"] = "1194"; }},
        {"port huge", [](Json& a) { a["port"] = UINT64_MAX; }},
        {"unknown argument", [](Json& a) { a["script"] = "x"; }},
    };
    for (const auto& c : configureCases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one edit does not carry over into the next and hide
        // what it tests.
        Json args = encodeConfigureRequest(sampleConfigure());
        c.edit(args);
        EXPECT_FALSE(decodeConfigureRequest(args));
    }

    // These are written out whole because the request has just two fields. UINT64_MAX would turn
    // into -1 if it were converted to a signed mode without a check.
    const struct {
        const char* name;
        Json args;
    } lanCases[] = {
        {"no mode", Json{{"ownerCN", "x"}}},
        {"mode a string", Json{{"mode", "owner"}, {"ownerCN", "x"}}},
        {"mode fractional", Json{{"mode", 1.5}, {"ownerCN", "x"}}},
        {"mode beyond 64 bits", Json{{"mode", UINT64_MAX}, {"ownerCN", "x"}}},
        {"no owner", Json{{"mode", 1}}},
        {"owner null", Json{{"mode", 1}, {"ownerCN", nullptr}}},
        {"owner too long", Json{{"mode", 1}, {"ownerCN", std::string(1025, 'a')}}},
        {"unknown argument", Json{{"mode", 1}, {"ownerCN", "x"}, {"hosting", true}}},
        {"not an object", Json::array({1, "x"})},
    };
    for (const auto& c : lanCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeLANAccessRequest(c.args));
    }

    // The sense is the reverse of the decoders: a result that tests true reports a problem, so an
    // empty object gives false.
    EXPECT_FALSE(checkNoArguments(Json::object()));
    EXPECT_TRUE(checkNoArguments(Json{{"force", true}}));
}

TEST(ServerProtocolTest, MalformedRepliesAndPushesAreRefused) {
    const struct {
        const char* name;
        // The decoders return different types, so each lambda reduces its result to whether
        // decoding succeeded, and one table can hold them all.
        std::function<bool(const Json&)> decodes;
        Json values;
    } cases[] = {
        {"configure without ok", [](const Json& v) { return decodeConfigureReply(v).ok(); },
         Json{{"portForwardOpen", true}}},
        {"configure error a number", [](const Json& v) { return decodeConfigureReply(v).ok(); },
         Json{{"ok", false}, {"portForwardOpen", false}, {"error", 3}}},
        {"start ok a number", [](const Json& v) { return decodeStartReply(v).ok(); },
         Json{{"ok", 1}}},
        {"ok reply empty", [](const Json& v) { return decodeOkReply(v).ok(); }, Json::object()},
        {"version a number", [](const Json& v) { return decodeServerVersionReply(v).ok(); },
         Json{{"version", 1}}},
        {"state missing", [](const Json& v) { return decodeHostStatus(v).ok(); },
         Json{{"info", Json::object()}}},
        {"state a string", [](const Json& v) { return decodeHostStatus(v).ok(); },
         Json{{"state", "2"}}},
        {"info a list", [](const Json& v) { return decodeHostStatus(v).ok(); },
         Json{{"state", 2}, {"info", Json::array()}}},
        {"configured a number", [](const Json& v) { return decodeHostStatus(v).ok(); },
         Json{{"state", 2}, {"info", {{"configured", 1}}}}},
        {"clients a string", [](const Json& v) { return decodeHostStatus(v).ok(); },
         Json{{"state", 2}, {"info", {{"clients", "3"}}}}},
        {"lastError a number", [](const Json& v) { return decodeHostStatus(v).ok(); },
         Json{{"state", 3}, {"info", {{"lastError", 1}}}}},
    };
    for (const auto& c : cases) {
        // Names the failing row, since the expectation below reads the same for each of them.
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.decodes(c.values));
    }
    // No info at all is an empty one; keys this side does not know pass.
    auto bare = decodeHostStatus(Json{{"state", 0}});
    ASSERT_TRUE(bare);
    // An empty object and a JSON null compare unequal, so this also shows that a missing info does
    // not come out as null.
    EXPECT_EQ(bare.value().info, Json::object());
    EXPECT_TRUE(decodeHostStatus(Json{{"state", 0}, {"info", {{"uptime", "1h"}}}}));
}
