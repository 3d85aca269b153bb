// Profile import: which files are taken, the remote endpoint of a configuration, the
// records of a multi-profile set, reading, saving and restoring a profile, and what
// is refused.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/ProfileImport.h"
#include "core/Files.h"
#include "discovery/Kven.h"
#include "tests/app/ConnectionTestSupport.h"

namespace kova::test {
namespace {

// A multi-profile set of `count` entries, each with its own server.
std::string profileSet(std::size_t count) {
    Json set = Json::array();
    for (std::size_t i = 0; i < count; ++i)
        set.push_back({{"name", "S" + std::to_string(i)},
                       {"profile", "remote 10.0." + std::to_string(i / 250) + "." +
                                       std::to_string(i % 250 + 1) + " 1194\n"}});
    return set.dump();
}

TEST(ProfileImportRules, OpenedFilesNeedTheExactExtensionDroppedOnesAnyCase) {
    // The two rules part only on case, in PROFILE.OVPN and work.Conf. Both look at the end of the
    // last path component and need a name before the dot, so ".ovpn", "ovpn" and a file inside a
    // folder called profiles.ovpn are refused.
    const struct {
        const char* path;
        bool opened, dropped;
    } cases[] = {
        {"/home/u/PROFILE.OVPN", false, true},
        {"/home/u/work.ovpn", true, true},
        {"/home/u/work.kova", true, true},
        {"/home/u/work.conf", true, true},
        {"/home/u/work.Conf", false, true},
        {"/home/u/work.txt", false, false},
        {"/home/u/ovpn", false, false},
        {"/home/u/.ovpn", false, false},
        {"/home/u/profiles.ovpn/readme", false, false},
        {"/home/u/work.ovpn.bak", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isOpenableProfilePath(c.path), c.opened);
        EXPECT_EQ(isDroppableProfilePath(c.path), c.dropped);
    }
    // Only the first dropped file counts.
    EXPECT_EQ(profileURLFrom({"/a/x.OVPN", "/a/y.txt"}), "/a/x.OVPN");
    // A usable file in second place is not searched for; the unusable first one decides.
    EXPECT_EQ(profileURLFrom({"/a/y.txt", "/a/x.ovpn"}), std::nullopt);
    EXPECT_EQ(profileURLFrom({}), std::nullopt);
}

TEST(ProfileImportRules, ParseRemoteTakesTheFirstHostWithoutAColonAndTheProtocolPrefix) {
    // The port comes from the same line as the chosen host. If every remote has a colon, the first
    // one is used after all, as in "only IPv6". A port that is not a number from 1 to 65535 is
    // dropped while the host stays. Leading zeros do not count towards the size: 01194 is 1194,
    // but 100000 behind zeros is still too large.
    const struct {
        const char* name;
        const char* config;
        std::optional<std::string> host;
        std::optional<long long> port;
        // Taken from the first proto line whose word starts with tcp or udp in any case; "sctp" is
        // passed over and the next line is tried. The "tcp" at the end of a remote line has no
        // effect. Text without a usable proto line gives udp, but empty text gives an empty list.
        std::vector<std::string> protocols;
    } cases[] = {
        {"IPv6 first",
         "client\nremote 2001:db8::1 1194\nremote vpn.example.net 443\n",
         "vpn.example.net",
         443,
         {"udp"}},
        {"only IPv6",
         "remote 2001:db8::1 1194\nremote 2001:db8::2 443\n",
         "2001:db8::1",
         1194,
         {"udp"}},
        {"no port", "remote vpn.example.net\n", "vpn.example.net", std::nullopt, {"udp"}},
        {"port then more", "remote a.example 443 tcp\n", "a.example", 443, {"udp"}},
        {"not a port", "remote a.example x443\n", "a.example", std::nullopt, {"udp"}},
        {"tabs and CRLF", "remote\ta.example\t1195\r\nproto tcp\r\n", "a.example", 1195, {"tcp"}},
        {"indented lines do not count",
         " remote a.example 1\nremote b.example 2\n",
         "b.example",
         2,
         {"udp"}},
        {"other remote options",
         "remote-random\nremote-cert-tls server\nremote c.example 3\n",
         "c.example",
         3,
         {"udp"}},
        {"no remote", "client\ndev tun\n", std::nullopt, std::nullopt, {"udp"}},
        {"TCP-client", "remote a 1\nproto TCP-client\n", "a", 1, {"tcp"}},
        {"udp6", "remote a 1\nproto udp6\n", "a", 1, {"udp"}},
        {"first proto line wins", "proto Tcp4\nproto udp\n", std::nullopt, std::nullopt, {"tcp"}},
        {"unknown proto word", "proto sctp\nproto tcp\n", std::nullopt, std::nullopt, {"tcp"}},
        {"huge port", "remote a 99999999999999999999999\n", "a", std::nullopt, {"udp"}},
        {"leading zeros", "remote a 01194\n", "a", 1194, {"udp"}},
        {"leading zeros beyond 18 digits",
         "remote a 0000000000000000000000000000001194\n",
         "a",
         1194,
         {"udp"}},
        {"highest port behind zeros",
         "remote a 000000000000000000000065535\n",
         "a",
         65535,
         {"udp"}},
        {"one past the highest port", "remote a 65536\n", "a", std::nullopt, {"udp"}},
        {"six digits behind zeros",
         "remote a 00000000000000000000100000\n",
         "a",
         std::nullopt,
         {"udp"}},
        {"port zero", "remote a 0\n", "a", std::nullopt, {"udp"}},
        {"only zeros", "remote a 0000000000000000000000\n", "a", std::nullopt, {"udp"}},
        {"byte-order mark first",
         "\xEF\xBB\xBFremote a.example 1194\n",
         "a.example",
         1194,
         {"udp"}},
        {"byte-order mark later is text",
         "client\n\xEF\xBB\xBFremote a 1\n",
         std::nullopt,
         std::nullopt,
         {"udp"}},
        {"empty", "", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteEndpoint endpoint = kova_parseRemote(c.config);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(endpoint.protocols, c.protocols);
    }
}

TEST(ProfileImportRules, MultiProfileSetsAreNonEmptyArraysAndSkipEntriesWithoutAProfile) {
    // An empty array is no set, so a file holding just that is left to be treated as a single
    // profile.
    EXPECT_FALSE(multiProfileEntries("[]"));
    EXPECT_FALSE(multiProfileEntries("  [ ]\n"));
    // An opening bracket is not enough; the whole text has to parse as an array.
    EXPECT_FALSE(multiProfileEntries("[remote a 1194"));
    EXPECT_FALSE(multiProfileEntries("{\"profile\": \"x\"}"));
    EXPECT_FALSE(multiProfileEntries("client\n[x]\n"));
    // The entries themselves are not judged here: [1] counts as a set although it has no profile.
    // Leaving out such entries is up to importedServerRecords().
    ASSERT_TRUE(multiProfileEntries("\n  [1]  \n"));

    const Json set = Json::parse(R"([
        {"label": "Home", "name": "ignored", "country": "DE", "censored": true,
         "profile": "remote 2001:db8::1 1194\nremote home.example 443\nproto tcp\n"},
        {"name": "No profile"},
        {"name": "Empty", "profile": ""},
        "not an entry",
        {"name": 7, "profile": "remote b.example 1195\n"},
        {"profile": "client\n"}
    ])");
    // Six entries give three records. Ids number the records that are kept, not the positions in
    // the array: the fifth entry becomes id 2 and the sixth id 3.
    const ServerList records = importedServerRecords(set, "team.kova");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]->id, 1);
    // A label takes precedence over a name.
    EXPECT_EQ(records[0]->name, "Home");
    EXPECT_EQ(records[0]->country, "DE");
    EXPECT_TRUE(records[0]->censored);
    EXPECT_TRUE(records[0]->imported);
    // The IPv6 remote is passed over just as for a single profile, and 443 comes along from the
    // line of the chosen host.
    EXPECT_EQ(records[0]->host, "home.example");
    EXPECT_EQ(records[0]->port, 443);
    EXPECT_EQ(records[0]->proto, std::vector<std::string>{"tcp"});
    EXPECT_EQ(records[1]->id, 2);
    // A name that is a number is turned into text instead of costing the entry its place.
    EXPECT_EQ(records[1]->name, "7");
    EXPECT_EQ(records[1]->country, "");
    EXPECT_FALSE(records[1]->censored);
    EXPECT_EQ(records[2]->id, 3);
    // With neither label nor name, the file name without its extension is used.
    EXPECT_EQ(records[2]->name, "team");
    // A profile without a remote still makes a record; the host is just unset.
    EXPECT_EQ(records[2]->host, std::nullopt);
    EXPECT_EQ(records[2]->profile, "client\n");
    // A set can be a valid array and still yield no records, so callers have to handle an empty
    // list.
    EXPECT_TRUE(importedServerRecords(Json::parse(R"([{"name": "x"}])"), "f.ovpn").empty());
}

TEST(ProfileImportRules, ASavedSetIsReadNoFurtherThanTheBound) {
    // Five entries too many are cut off here without an error. A fresh import is stricter:
    // "huge.kova" below is refused for a single entry too many.
    const auto entries = multiProfileEntries(profileSet(kMaxProfileEntries + 5));
    ASSERT_TRUE(entries);
    const ServerList records = importedServerRecords(*entries, "big.kova");
    ASSERT_EQ(records.size(), kMaxProfileEntries);
    EXPECT_EQ(records.back()->id, static_cast<long long>(kMaxProfileEntries));
}

TEST(ProfileImportRules, ProfileFilesAreBoundedUtf8Text) {
    TempDir dir;
    // The size limit is inclusive: kMaxProfileBytes bytes are read, one more is refused. The byte
    // \xe9 followed by a space is no valid UTF-8 sequence, which is what makes latin1.ovpn fail.
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: no such file
        bool ok;
        const char* reason;
        // Differs from the content only for bom.ovpn, where the three bytes of the mark are
        // stripped on reading.
        std::optional<std::string> read = std::nullopt;  // none: the content
    } cases[] = {
        {"plain.ovpn", std::string("client\nremote a 1194\n"), true, ""},
        {"bom.ovpn", std::string("\xEF\xBB\xBFremote a 1194\n"), true, "",
         std::string("remote a 1194\n")},
        {"limit.ovpn", std::string(kMaxProfileBytes, 'x'), true, ""},
        {"large.ovpn", std::string(kMaxProfileBytes + 1, 'x'), false, "larger than 1 MiB"},
        {"latin1.ovpn", std::string("remote caf\xe9 1194\n"), false, "not UTF-8"},
        {"missing.ovpn", std::nullopt, false, "could not be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        if (c.content) {
            // The result is truthy on failure, so false means the file was written.
            ASSERT_FALSE(writeFileAtomically(path, *c.content));
        }
        const Result<std::string> read = readProfileFile(path);
        EXPECT_EQ(read.ok(), c.ok);
        if (read.ok()) {
            EXPECT_EQ(read.value(), c.read.value_or(*c.content));
        } else {
            EXPECT_NE(read.error().message.find(c.reason), std::string::npos)
                << read.error().message;
            // The message has to name the file as well as the reason, since the import shows it to
            // the user as it is.
            EXPECT_NE(read.error().message.find(c.name), std::string::npos);
        }
    }
    EXPECT_FALSE(readProfileFile(dir.path()).ok());  // a folder
}

// Adds a folder for the files to import, apart from the fixture's own folder, which serves as the
// app's data home. A test can then delete a source file without touching the saved copy.
class ProfileImportTest : public ConnectionFixture {
  protected:
    std::string writeProfile(const std::string& name, const std::string& text) {
        const std::string path = sourceDir.file(name);
        // EXPECT and not ASSERT, because ASSERT macros return without a value and so cannot be
        // used in a function that returns a string.
        EXPECT_FALSE(writeFileAtomically(path, text));
        return path;
    }
    // Searches all alerts recorded so far, not just the latest, so a test that needs a clean start
    // has to clear alerts.shown.
    bool alertShown(const std::string& title) const {
        for (const auto& a : alerts.shown)
            if (a.title == title) return true;
        return false;
    }

    TempDir sourceDir;
};

TEST_F(ProfileImportTest, ImportSavesTheScrambledCopyAndRestoresItAfterTheFileIsGone) {
    const std::string config = "client\nremote 2001:db8::1 1194\nremote vpn.example.net 443\n";
    // The file on disk is in scrambled form, so the test can tell the saved copy, which keeps that
    // form, from configContent, which has to be the plain text.
    const std::string scrambled = kova_encryptProfile(config);
    const std::string path = writeProfile("Home.kova", scrambled);

    // Queued before the file is opened, because the question is asked and answered inside
    // applicationOpenFile(); the import is already complete when it returns.
    alerts.pressNext(0);  // "Import"
    ASSERT_TRUE(app.applicationOpenFile(path));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Import Profile?");
    EXPECT_EQ(alerts.shown[0].text, "Load the server profile “Home.kova” and use its servers?");

    // The saved copy matches the source file byte for byte: the profile is not written to disk in
    // plain text.
    EXPECT_EQ(readFile(app.savedProfilePath()), scrambled);
    EXPECT_EQ(app.getSetting("profileName"), Json("Home.kova"));
    ASSERT_TRUE(app.getSetting("importedDate"));
    EXPECT_TRUE(app.getSetting("importedDate")->is_number());
    EXPECT_EQ(app.configContent, config);
    EXPECT_EQ(app.configName, "Home.kova");
    EXPECT_TRUE(app.usingCustomProfile);
    EXPECT_FALSE(app.usingServerProfile);
    EXPECT_EQ(app.profileState, ProfileState::Imported);
    // A single profile also becomes a list of one record, with the endpoint found by the same
    // rule: the IPv6 line is passed over.
    ASSERT_EQ(app.rankedServers.size(), 1u);
    EXPECT_EQ(app.rankedServers[0]->host, "vpn.example.net");
    EXPECT_EQ(app.rankedServers[0]->port, 443);
    EXPECT_TRUE(logged("Loaded profile: Home.kova"));
    EXPECT_EQ(window->importedFileName, "Home.kova");

    // The connect prompt waits for the next turn of the main queue.
    EXPECT_FALSE(alertShown("Profile Imported"));
    // The answer must be queued before settle(), which is what brings up the prompt.
    alerts.pressNext(1);  // "Not Now"
    settle();
    ASSERT_TRUE(alertShown("Profile Imported"));
    EXPECT_EQ(alerts.shown.back().buttons, (std::vector<std::string>{"Connect", "Not Now"}));
    EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);

    // A later launch: the imported file is gone, the saved copy is used.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // A second app object stands for the new launch. It shares the defaults and the data home with
    // the first, which is how it finds the profile's name, date and saved copy. It has no main
    // window, so restoring must work without one.
    AppDelegate relaunched{AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = nullptr,
        .dataHome = dir.path(),
    }};
    ASSERT_TRUE(relaunched.hasSavedImportedProfile());
    relaunched.loadSavedImportedProfile();
    EXPECT_EQ(relaunched.configContent, config);
    EXPECT_EQ(relaunched.configName, "Home.kova");
    EXPECT_EQ(relaunched.profileState, ProfileState::Imported);
    ASSERT_EQ(relaunched.rankedServers.size(), 1u);
    EXPECT_EQ(relaunched.rankedServers[0]->host, "vpn.example.net");
    // The date is the one stored at import, not the time of the restore.
    EXPECT_EQ(relaunched.importedDate, app.importedDate);
    EXPECT_TRUE(logged("Restored imported profile: Home.kova"));
}

TEST_F(ProfileImportTest, ASetPublishesOneRecordPerEntryWithAProfile) {
    // The content decides that this is a set, not the .conf extension. Two of the three entries
    // have a profile, hence "(3 servers)" would be wrong if it counted entries with one; the log
    // is checked below.
    const std::string path = writeProfile("team.conf", R"([
        {"label": "A", "profile": "remote a.example 1194\n"},
        {"name": "no profile"},
        {"name": "B", "profile": "remote b.example 443\nproto tcp-client\n"}
    ])");
    // Set beforehand, because loadProfileFromFile() asks the chooser and loads the answer in one
    // call.
    fileChooser.answer = path;
    app.loadProfileFromFile();
    ASSERT_EQ(fileChooser.requests.size(), 1u);
    EXPECT_EQ(fileChooser.requests[0].title, "Select OpenVPN Profile");
    EXPECT_EQ(fileChooser.requests[0].allowedTypes,
              (std::vector<std::string>{"kova", "ovpn", "conf"}));
    EXPECT_FALSE(alertShown("Import Profile?"));  // the chooser was the confirmation

    EXPECT_TRUE(logged("Loaded profile: team.conf (3 servers)"));
    ASSERT_EQ(app.importedServers.size(), 2u);
    EXPECT_EQ(app.importedServers[0]->id, 1);
    EXPECT_EQ(app.importedServers[1]->id, 2);
    EXPECT_EQ(app.importedServers[1]->proto, std::vector<std::string>{"tcp"});
    // For a set, the active configuration is the profile of its first record.
    EXPECT_EQ(app.configContent, "remote a.example 1194\n");
    EXPECT_EQ(window->availableServers.size(), 2u);
    // Nothing is preselected after importing a set, neither in the window nor in the app.
    EXPECT_EQ(window->selectedServerId, std::nullopt);
    EXPECT_FALSE(app.selectedServerId);
    EXPECT_FALSE(app.cachedDirectory);
}

TEST_F(ProfileImportTest, AnEmptyArrayIsASingleProfile) {
    // multiProfileEntries() rejects an empty array, so this text takes the single-profile path. It
    // is kept unchanged, spaces included, and gives one record without a host.
    const std::string path = writeProfile("empty.ovpn", " [ ] \n");
    app.loadProfileFromURL(path);
    EXPECT_TRUE(logged("Loaded profile: empty.ovpn"));
    EXPECT_EQ(app.configContent, " [ ] \n");
    ASSERT_EQ(app.importedServers.size(), 1u);
    EXPECT_EQ(app.importedServers[0]->id, 1);
    EXPECT_EQ(app.importedServers[0]->host, std::nullopt);
}

TEST_F(ProfileImportTest, UnusableFilesAreRefusedAndNothingIsSaved) {
    // One row for each ground of refusal. Those for size, encoding and a missing file come from
    // reading; the others need the content: no text, a set whose entries all lack a usable
    // profile, and a set one entry over the limit.
    const struct {
        const char* name;
        std::optional<std::string> content;
        const char* reason;
    } cases[] = {
        {"big.ovpn", std::string(kMaxProfileBytes + 1, '#'), "larger than 1 MiB"},
        {"latin1.ovpn", std::string("remote caf\xe9 1194\n"), "not UTF-8"},
        {"gone.ovpn", std::nullopt, "could not be opened"},
        {"blank.ovpn", std::string(), "is empty"},
        {"none.kova", std::string(R"([{"name": "x"}, {"profile": ""}])"), "holds no profile"},
        {"huge.kova", profileSet(kMaxProfileEntries + 1), "holds more than 1000 profiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that the count of one below covers this file alone.
        alerts.shown.clear();
        const std::string path =
            c.content ? writeProfile(c.name, *c.content) : sourceDir.file(c.name);
        // Loading directly skips the "Import Profile?" question, which would otherwise be a second
        // alert.
        app.loadProfileFromURL(path);
        // The "Profile Imported" prompt comes a turn later, so the queue is run first; a prompt
        // shown by mistake would then be counted.
        settle();
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].title, "Failed to Load Profile");
        EXPECT_NE(alerts.shown[0].text.find(c.reason), std::string::npos);
        EXPECT_TRUE(logged("Failed to load profile: " + alerts.shown[0].text));
        EXPECT_FALSE(app.hasSavedImportedProfile());
        EXPECT_FALSE(app.getSetting("profileName"));
        EXPECT_FALSE(app.getSetting("importedDate"));
        EXPECT_FALSE(app.usingCustomProfile);
        // None of the rows contains this text, so it shows that a refused file has not replaced
        // the configuration in use.
        EXPECT_EQ(app.configContent, "client\ndev tun\n");
        EXPECT_NE(app.profileState, ProfileState::Imported);
    }
}

TEST_F(ProfileImportTest, OpeningAFileWithAnUpperCaseExtensionIsNotHandled) {
    const std::string path = writeProfile("PROFILE.OVPN", "remote a 1194\n");
    // Refusal is reported by the return value alone; no question and no error is shown.
    EXPECT_FALSE(app.applicationOpenFile(path));
    EXPECT_TRUE(alerts.shown.empty());
    // Dropped, the same file is taken; cancelling the question imports nothing.
    ASSERT_EQ(profileURLFrom({path}), path);
    // Button 1 is the one that cancels here, queued before the question appears.
    alerts.pressNext(1);
    app.confirmAndImportURL(profileURLFrom({path}));
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_FALSE(app.hasSavedImportedProfile());
    EXPECT_FALSE(app.usingCustomProfile);
}

TEST_F(ProfileImportTest, ConnectingWithoutAnImportedServerFails) {
    // A custom profile is in use, but the imported list, the ranked list and the selection are all
    // empty, which leaves no server to fall back on.
    app.usingCustomProfile = true;
    app.importedServers.clear();
    app.rankedServers.clear();
    app.selectedServerId.reset();
    app.connectWithImported();
    EXPECT_TRUE(app.lastConnectionFailed);
    EXPECT_TRUE(logged("No servers available"));
    // The attempt ends inside the call: the state is checked without pumping the queue and is not
    // left at Connecting.
    EXPECT_EQ(app.connectionState, ConnectionState::Disconnected);
}

}  // namespace
}  // namespace kova::test
