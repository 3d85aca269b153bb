/*
 * Checks how server entries and whole directories are read from JSON, either as plain text or
 * after kova_encryptProfile. Field rules are tested by comparing complete ServerFields values, so
 * a field that a row does not expect to be set shows up too. The directory reader is also run
 * beside the general JSON reader, which serves as the reference for what is accepted and which
 * values come out.
 */
#include <gtest/gtest.h>

#include "discovery/Kven.h"
#include "discovery/ServerRecordReader.h"
#include "tests/support/ServerRecords.h"

using kova::Json;
using kova::ServerFields;

namespace {

// Takes only the fields, so the probe figures of a record stay out of the comparison.
ServerFields fieldsOf(const Json& entry) {
    return kova::test::record(entry).fields();
}

// Every field is read once, here, and each consumer sees the result: a wrong type is
// absent, a number given as text is that number, a flag is true or a non-zero number.
TEST(ServerRecordReader, FieldsAreReadByOneSetOfRules) {
    struct Row {
        const char* name;
        Json entry;
        ServerFields expected;
    };
    // Each expected value starts from the defaults, so a field left unassigned is expected to keep
    // its default.
    ServerFields full;
    full.id = 7;
    full.name = "Frankfurt";
    full.country = "DE";
    full.host = "203.0.113.5";
    full.host6 = "2001:db8::5";
    full.port = 443;
    full.proto = std::vector<std::string>{"udp", "udp6"};
    full.priority = 3;
    full.personal = true;
    full.censored = true;
    full.secret = 77;
    full.ballast = -4;
    // The entry gives cert as the number 5. Only that part becomes absent; the ca and key beside
    // it are kept.
    full.pki = kova::ServerKeyMaterial{
        .ca = "CA", .cert = std::nullopt, .key = "K", .tlsCrypt = std::nullopt};
    full.exitIpv4 = "198.51.100.1";
    full.exitIpv6 = "2001:db8::1";
    full.load = 55;
    full.profile = "remote x 1\n";
    full.imported = true;

    // Spaces around the digits and a leading plus are accepted, so " 443 " is 443 and "+77" is 77.
    // A fraction is cut off, not rounded: 9.9 gives 9. The ballast "0" is a value that is present,
    // not an absent one.
    ServerFields textNumbers;
    textNumbers.id = 7;
    textNumbers.port = 443;
    textNumbers.priority = -2;
    textNumbers.secret = 77;
    textNumbers.ballast = 0;
    textNumbers.load = 9;

    // Text must be a number as a whole, so "443x" and "1e3" are both refused. 4294967296 is 2 to
    // the power 32, too large for a 32-bit secret, and is dropped instead of wrapping to 0. An
    // empty host counts as absent, and so does an address with text after it.
    ServerFields wrongTypes;  // everything absent or false, priority 999

    // Any number other than zero sets a flag, including the negative fraction -1.5.
    ServerFields flagsAsNumbers;
    flagsAsNumbers.personal = true;
    flagsAsNumbers.censored = false;
    flagsAsNumbers.imported = true;

    const Row rows[] = {
        {"every field",
         {{"id", 7},
          {"name", "Frankfurt"},
          {"country", "DE"},
          {"host", "203.0.113.5"},
          {"host6", "2001:db8::5"},
          {"port", 443},
          {"proto", {"udp", "udp6"}},
          {"priority", 3},
          {"personal", true},
          {"censored", true},
          {"secret", 77},
          {"ballast", -4},
          {"pki", {{"ca", "CA"}, {"cert", 5}, {"key", "K"}}},
          {"exit_ipv4", "198.51.100.1"},
          {"exit_ipv6", "2001:db8::1"},
          {"load", 55},
          {"profile", "remote x 1\n"},
          {"imported", true},
          {"unknown", {{"nested", {1, 2}}}}},
         full},
        {"numbers as text",
         {{"id", "7"},
          {"port", " 443 "},
          {"priority", "-2"},
          {"secret", "+77"},
          {"ballast", "0"},
          {"load", 9.9}},
         textNumbers},
        {"wrong types",
         {{"id", true},
          {"name", 5},
          {"country", {"DE"}},
          {"host", ""},
          {"host6", "2001:db8::5 extra"},
          {"port", "443x"},
          {"proto", 17},
          {"priority", "high"},
          {"personal", "yes"},
          {"censored", Json::object()},
          {"secret", 4294967296LL},
          {"ballast", "1e3"},
          {"pki", "CA"},
          {"exit_ipv4", 1},
          {"load", nullptr},
          {"profile", Json::array()},
          {"imported", "true"}},
         wrongTypes},
        {"flags as numbers",
         {{"personal", 2}, {"censored", 0}, {"imported", -1.5}},
         flagsAsNumbers},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // On a mismatch the record is printed as JSON, which shows what was actually read.
        EXPECT_EQ(fieldsOf(row.entry), row.expected)
            << kova::serverRecordJson(kova::ServerRecord(fieldsOf(row.entry))).dump();
    }
}

TEST(ServerRecordReader, ProtocolsKeepOnlyUsableWords) {
    struct Row {
        Json proto;
        std::vector<std::string> expected;
    };
    // The default pair applies when the member is absent or of the wrong type. A text that is
    // unusable, or an empty list, gives no protocols at all. Lists are filtered word by word, and
    // "udp\nup x" is dropped whole, not cut at the line break.
    const Row rows[] = {
        {Json(), {"udp", "udp6"}},
        {Json(17), {"udp", "udp6"}},
        {Json("tcp"), {"tcp"}},
        {Json("tcp\nplugin x"), {}},
        {Json::array({"udp6", 3, "", "udp\nup x", "tcp"}), {"udp6", "tcp"}},
        {Json::array(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.proto.dump());
        Json entry = {{"host", "h"}};
        // A null row leaves the member out, so it tests absence and not an explicit null.
        if (!row.proto.is_null()) entry["proto"] = row.proto;
        EXPECT_EQ(kova::test::record(entry).protocols(), row.expected);
    }
}

TEST(ServerRecordReader, DirectoryKeepsObjectEntriesAndEveryOtherMember) {
    // Two of the six entries are objects. The array [3] is dropped like the plain values.
    const Json document = {{"updated", "2025-01-15T09:30:00Z"},
                           {"diagnostics", false},
                           {"client_ip", "198.51.100.20"},
                           {"servers", {{{"id", 1}}, 2, nullptr, "x", {3}, {{"id", 4}}}}};
    // A KVEN payload and the plain text read the same.
    for (const std::string& text : {document.dump(), kova::kova_encryptProfile(document.dump())}) {
        auto directory = kova::kova_decryptAndParseDirectory(text);
        ASSERT_TRUE(directory);
        // Fatal, because the next lines index both entries.
        ASSERT_EQ(directory->servers.size(), 2u);
        EXPECT_EQ(directory->servers[0]->id, 1);
        EXPECT_EQ(directory->servers[1]->id, 4);
        // The servers member is taken out of the kept document, and the other members stay
        // unchanged.
        EXPECT_EQ(directory->document, (Json{{"updated", "2025-01-15T09:30:00Z"},
                                             {"diagnostics", false},
                                             {"client_ip", "198.51.100.20"}}));
        EXPECT_TRUE(kova::kova_directoryHasServers(directory));
    }
    struct Row {
        const char* text;
        bool parses;
        bool hasServers;
    };
    // An object parses even when it holds no usable server; a top-level array or string does not.
    // Having servers takes at least one object inside an array, so {"id": 1} in place of the array
    // does not count.
    const Row rows[] = {
        {R"({"servers": []})", true, false},
        {R"({"servers": [1, null, []]})", true, false},
        {R"({"servers": {"id": 1}})", true, false},
        {R"({})", true, false},
        {R"([{"id": 1}])", false, false},
        {R"("servers")", false, false},
        {"", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto directory = kova::kova_decryptAndParseDirectory(row.text);
        EXPECT_EQ(directory.has_value(), row.parses);
        // Also called when parsing failed, where the empty optional has to give false.
        EXPECT_EQ(kova::kova_directoryHasServers(directory), row.hasServers);
    }
}

// The fast reader must accept exactly the documents the general reader accepts, and
// read the same values from them.
TEST(ServerRecordReader, AcceptsWhatTheGeneralReaderAccepts) {
    // The rows carry no expected outcome, since the two readers are judged against each other. The
    // first two numbers lie just outside the 64-bit ranges: 2 to the power 64, and one below the
    // smallest signed value.
    const char* texts[] = {
        R"({"servers": [{"id": 1, "port": 18446744073709551616}]})",  // beyond 64 bits
        R"({"servers": [{"id": 1, "load": -9223372036854775809}]})",
        R"({"servers": [{"id": 1, "name": "\ud800"}]})",  // lone surrogate
        R"({"servers": [{"id": 1, "name": "\ud83d\ude00"}]})",
        R"({"servers": [{"id": 1, "name": "a\u0000b"}]})",
        "{\"servers\": [{\"id\": 1, \"name\": \"\xff\"}]}",  // not UTF-8
        "{\"servers\": [{\"id\": 1, \"name\": \"\xc3\xa9\"}]}",
        R"({"servers": [{"id": 01}]})",
        R"({"servers": [{"id": 1e400}]})",
        R"({"servers": [{"id": -0}]})",
        R"({"servers": [{"id": 1}]} x)",
        R"({"servers": [{"id": 1},]})",
        R"({"servers": [{"id": 1}]}   )",
        R"({"servers": [{"id": 1, "id": 2}]})",  // the last value of a repeated key wins
        R"({"servers": [{"id": 1}], "servers": [{"id": 2}, {"id": 3}]})",
        R"({'servers': []})",
        R"({"servers": [{"id": tru}]})",
        R"({"servers": [{"name": "tab	inside"}]})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto general = kova::parseJson(text);
        const auto fast = kova::readServerDirectory(text);
        // The general reader takes any JSON value but a directory must be an object, hence the
        // extra condition.
        ASSERT_EQ(fast.has_value(), general.has_value() && general->is_object());
        if (!fast) continue;
        // This looks the member up in a const value. Each text here that parses has a servers
        // member, and a new row should too.
        const kova::ServerList expected = kova::serverListFromJson((*general)["servers"]);
        EXPECT_EQ(fast->servers, expected);
    }
}

// Nesting is refused as a whole long before it could exhaust the stack of anything
// that walks the document later.
TEST(ServerRecordReader, DeeplyNestedDocumentIsRefused) {
    // The first depth is just past the limit. The second is deep enough to show that the reader
    // itself does not recurse until its stack runs out.
    const std::size_t depths[] = {kova::kMaxDirectoryDepth + 1, 100000};
    for (std::size_t depth : depths) {
        SCOPED_TRACE(depth);
        std::string text = R"({"servers": [{"id": 1}], "x": )";
        // The brackets balance, so the text is valid JSON and only its depth can cause the
        // refusal. The good server in front of it does not save the document.
        text += std::string(depth, '[') + std::string(depth, ']') + "}";
        EXPECT_FALSE(kova::readServerDirectory(text));
    }
    std::string fits = R"({"servers": [{"id": 1}], "x": )";
    fits += std::string(10, '[') + std::string(10, ']') + "}";
    EXPECT_TRUE(kova::readServerDirectory(fits));
}

TEST(ServerRecordReader, RecordsFromJsonValues) {
    EXPECT_FALSE(kova::serverRecordFromJson(Json::array({1})));
    EXPECT_FALSE(kova::serverRecordFromJson(Json(5)));
    // An object where a list is expected gives an empty list, not an error.
    EXPECT_TRUE(kova::serverListFromJson(Json::object()).empty());
    // A text that is not UTF-8 cannot be part of a record.
    EXPECT_FALSE(kova::serverRecordFromJson(Json{{"name", "\xff"}}));
    // The dictionary form round-trips through the reader, probe figures aside.
    auto record = kova::test::record({{"id", 3}, {"host", "h"}, {"port", "80"}, {"proto", "tcp"}});
    // Set so that the record holds a probe figure when it is written out. The port given as the
    // text "80" must also read back as the same number.
    record.rtt = 12;
    auto again = kova::test::record(kova::serverRecordJson(record));
    EXPECT_EQ(again.fields(), record.fields());
}

}  // namespace
