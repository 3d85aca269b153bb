/*
 * Tests three layers of the wire format with no socket involved: frames that delimit bodies in a
 * byte stream, JSON messages inside those bodies, and the helper's typed arguments inside the
 * messages. Valid values go through an encoder and back through the matching decoder. Malformed
 * ones are written by hand, since the encoders would not produce them, and go straight to the
 * decoder.
 */
#include <gtest/gtest.h>

#include "ipc/Frame.h"
#include "ipc/HelperProtocol.h"
#include "ipc/Message.h"

using namespace kova;
using namespace kova::ipc;

namespace {

// Strips the frame header because parseMessage takes the bare JSON text. A failed encode is
// reported with EXPECT, as ASSERT cannot be used in a function that returns a value; the empty
// string then stands in for the body.
std::string body(const Message& m) {
    auto framed = encodeMessage(m);
    EXPECT_TRUE(framed);
    return framed ? framed->substr(kFrameHeaderBytes) : std::string();
}

}  // namespace

TEST(MessageTest, EveryKindSurvivesTheRoundTrip) {
    // The reply's id is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
    // exactly.
    const Message messages[] = {
        Request{7, "connectWithConfig", Json{{"config", "remote 127.0.0.1"}}},
        Reply{18446744073709551615ull, Json{{"version", "1"}}},
        Push{"vpnStateDidChange", Json{{"state", 2}, {"info", Json::object()}}},
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(m.index());
        auto parsed = parseMessage(body(m));
        ASSERT_TRUE(parsed) << parsed.error().message;
        ASSERT_EQ(parsed.value().index(), m.index());
        // Encoding the parsed message again and comparing the text covers its fields without
        // needing an equality operator on Message.
        EXPECT_EQ(body(parsed.value()), body(m));
    }
}

TEST(MessageTest, MalformedBodiesAreRefused) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Bodies are kept close to a valid one so that the named fault is the reason for refusal. The
    // last is an ordinary literal because a raw string would keep \xff as four characters instead
    // of one byte.
    const Case cases[] = {
        {"not json", "{nope"},
        {"not an object", "[1,2]"},
        {"no kind", R"({"id":1,"op":"x","args":{}})"},
        {"unknown kind", R"({"kind":"shout","id":1,"op":"x","args":{}})"},
        {"negative id", R"({"kind":"request","id":-1,"op":"x","args":{}})"},
        {"fractional id", R"({"kind":"request","id":1.5,"op":"x","args":{}})"},
        {"string id", R"({"kind":"request","id":"1","op":"x","args":{}})"},
        {"empty op", R"({"kind":"request","id":1,"op":"","args":{}})"},
        {"op with spaces", R"({"kind":"request","id":1,"op":"get Version","args":{}})"},
        {"op too long",
         R"({"kind":"request","id":1,"op":")" + std::string(65, 'a') + R"(","args":{}})"},
        {"args not object", R"({"kind":"request","id":1,"op":"x","args":[]})"},
        {"extra field", R"({"kind":"request","id":1,"op":"x","args":{},"more":1})"},
        {"reply without values", R"({"kind":"reply","id":1,"x":{}})"},
        {"push with id", R"({"kind":"push","id":1,"op":"x","args":{}})"},
        {"too deep", R"({"kind":"push","op":"x","args":{"a":)" + std::string(40, '[') +
                         std::string(40, ']') + "}}"},
        {"invalid utf-8",
         std::string("{\"kind\":\"push\",\"op\":\"x\",\"args\":{\"a\":\"\xff\"}}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseMessage(c.text));
    }
}

TEST(MessageTest, BracketsInsideStringsDoNotCountAsNesting) {
    // 100 brackets, well beyond the 40 refused above as real nesting, so the depth check has to
    // tell string content from structure.
    const std::string text =
        R"({"kind":"push","op":"x","args":{"a":")" + std::string(100, '[') + R"("}})";
    EXPECT_TRUE(parseMessage(text));
}

TEST(FrameTest, ReaderCutsSplitAndJoinedFramesAndRefusesOversizedOnes) {
    auto a = encodeFrame("first");
    auto b = encodeFrame("");
    // 70000 does not fit in 16 bits, so the length has to survive in the wider header.
    auto c = encodeFrame(std::string(70000, 'x'));
    ASSERT_TRUE(a && b && c);
    const std::string stream = *a + *b + *c;
    FrameReader reader;
    std::vector<std::string> bodies;
    std::string out;
    // One byte at a time: every split point is exercised.
    for (char ch : stream) {
        reader.feed(&ch, 1);
        while (reader.next(out) == FrameReader::Status::Frame) bodies.push_back(out);
    }
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(bodies[0], "first");
    EXPECT_EQ(bodies[1], "");
    EXPECT_EQ(bodies[2].size(), 70000u);

    // The header alone must be enough for refusal: in either byte order it announces over two
    // billion bytes, and no body follows.
    const unsigned char huge[] = {0x7f, 0xff, 0xff, 0xff};
    FrameReader bad;
    bad.feed(reinterpret_cast<const char*>(huge), 4);
    EXPECT_EQ(bad.next(out), FrameReader::Status::Oversized);
    EXPECT_FALSE(encodeFrame(std::string(kMaxFrameBytes + 1, 'x')));
}

TEST(HelperProtocolTest, ConnectArgumentsAreCheckedOnEntry) {
    HelperConnectRequest request{"client\n", std::nullopt, std::nullopt, 2, {"10.0.0.0/8"}};
    auto decoded = decodeConnectRequest(encodeConnectRequest(request));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value().config, "client\n");
    EXPECT_FALSE(decoded.value().username);
    EXPECT_EQ(decoded.value().routeCIDRs, std::vector<std::string>{"10.0.0.0/8"});

    // One fault each: no config, a mode above the accepted 2, then wrong types for the mode, a
    // route and the username.
    const Json bad[] = {
        Json{{"splitMode", 0}},
        Json{{"config", "c"}, {"splitMode", 3}},
        Json{{"config", "c"}, {"splitMode", "1"}},
        Json{{"config", "c"}, {"splitMode", 1}, {"routeCIDRs", Json::array({1})}},
        Json{{"config", "c"}, {"splitMode", 1}, {"username", 5}},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.dump());
        EXPECT_FALSE(decodeConnectRequest(args));
    }
}

TEST(HelperProtocolTest, StatusCountersMustBeUnsigned) {
    // A negative counter is dropped from info while the rest of the reply still decodes.
    auto decoded = decodeStatusReply(
        Json{{"status", "Connected"},
             {"info", {{"bytesReceived", 18446744073709551615ull}, {"bytesSent", -5}}}});
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value().info["bytesReceived"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_FALSE(decoded.value().info.contains("bytesSent"));
}
