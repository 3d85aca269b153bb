/*
 * Drives a ServerHelperClient against a scripted daemon on a real Unix socket, with timers under
 * the tests' control. Tests about installing check when the client asks the daemon for its build,
 * when it reinstalls and what it remembers in the defaults; the others check that requests, lost
 * connections and pushes produce the right results on the main queue. Socket replies arrive from
 * outside the queue, so tests wait with pumpUntil or daemon.waitFor, and move the clock with
 * advance to reach a deadline exactly. Completions are counted after further time has passed,
 * because a second call is as much a failure as a missing one.
 */
#include "personal_server/ServerHelperClient.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/Files.h"
#include "tests/personal_server/FakeDaemon.h"
#include "tests/support/FakeServiceInstaller.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"

using namespace kova;
using namespace std::chrono_literals;

namespace {

// Counts the calls as well as keeping the last result, so a completion that runs twice is noticed
// even when both results agree.
struct InstallOutcome {
    int calls = 0;
    bool ok = false;
    std::optional<Error> error;
};

// Keeps the pushes in order of arrival and checks that each is delivered on the main queue. The
// client is given a raw pointer, so a test must clear the delegate before this object goes out of
// scope.
class RecordingDelegate final : public ServerHelperClientDelegate {
  public:
    explicit RecordingDelegate(MainQueue& queue) : queue_(queue) {}
    void serverHelperClient(ServerHelperClient&, std::int64_t state, const Json& info) override {
        EXPECT_TRUE(queue_.isCurrent());
        states.emplace_back(state, info);
    }
    std::vector<std::pair<std::int64_t, Json>> states;

  private:
    MainQueue& queue_;
};

// The error that makes the client remove the old unit and try once more. Its message differs from
// that of kDeclined, so a test can tell which of the two was reported.
const Error kRegistrationConflict{std::string(kServiceRegistrationErrorDomain), 1,
                                  "an older unit is in the way"};
const Error kDeclined{std::string(kAuthorizationErrorDomain), kAuthorizationCancelled,
                      "The administrator password request was dismissed."};

class ServerHelperClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(daemon.start()); }

    // Without this file the client installs at once and asks nothing, so tests about the version
    // question have to place it first.
    void placeDaemonFile() { ASSERT_FALSE(writeFileAtomically(daemonFile, "#!/bin/true\n", 0755)); }

    // The returned callback holds a reference, so the outcome must outlive any call the client may
    // still make, including one that comes during settle()'s extra minute.
    ServerHelperClient::InstallCompletion recordInto(InstallOutcome& outcome) {
        return [&outcome](bool ok, std::optional<Error> error) {
            ++outcome.calls;
            outcome.ok = ok;
            outcome.error = std::move(error);
        };
    }
    int logCount(const std::string& prefix) const {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test: a line that contains the prefix further on is not counted.
        auto lines = log.lines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Pumps until the completion ran, then lets a minute pass: a second call would show.
    void settle(const InstallOutcome& outcome) {
        // The first wait lets real socket traffic arrive; the minute after it runs past the
        // client's eight-second and one-second timers, so a leftover timer would fire here. A
        // failed ASSERT leaves this helper but not the calling test.
        ASSERT_TRUE(queue.pumpUntil([&] { return outcome.calls > 0; }));
        queue.advanceSeconds(60);
        EXPECT_EQ(outcome.calls, 1);
    }

    // The directory comes first because the members below build their paths from it, and the
    // client comes last so that it is destroyed before the queue, log, defaults and installer it
    // was given.
    test::TempDir dir;
    std::string daemonFile = dir.file("net.kova.server");
    test::WaitableQueue queue;
    MemoryUserDefaults defaults;
    RecordingLog log;
    test::FakeServiceInstaller installer;
    test::FakeDaemon daemon{dir.file("s.sock")};
    // The client's own build is "7"; tests set the remembered build or the daemon's answer against
    // this value.
    ServerHelperClient client{queue, log, defaults, installer,
                              ServerHelperClientSettings{dir.file("s.sock"), daemonFile, "7"}};
};

TEST_F(ServerHelperClientTest, EnsureInstalledAsksTheDaemonOnlyWhenTheRememberedBuildDiffers) {
    struct Case {
        const char* name;
        bool fileThere;
        std::optional<std::string> remembered;
        std::string daemonSays;
        int versionQuestions;
        int installs;
    };
    // The client's build is "7" throughout. With "7" remembered, the daemon is not asked, even
    // though it would say "6". With "6" remembered, the mismatch leads to one question, and the
    // answer "6" to one install. With nothing remembered, the answer "7" is enough to avoid an
    // install, while "0" and an empty version both count as a mismatch.
    const Case cases[] = {
        {"no daemon file: installed without a question", false, "7", "7", 0, 1},
        {"same build remembered", true, "7", "6", 0, 0},
        {"nothing remembered, daemon of this build", true, std::nullopt, "7", 1, 0},
        {"application updated: mismatch reinstalls", true, "6", "6", 1, 1},
        {"daemon without a build number", true, std::nullopt, "0", 1, 1},
        {"daemon answers an empty version", true, std::nullopt, "", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own socket, defaults and installer, so that counts start at zero and a
        // build remembered in one case cannot answer the next.
        test::TempDir caseDir;
        test::FakeDaemon caseDaemon{caseDir.file("s.sock")};
        ASSERT_TRUE(caseDaemon.start());
        caseDaemon.setVersion(c.daemonSays);
        MemoryUserDefaults caseDefaults;
        if (c.remembered) caseDefaults.set(kServerDaemonVersionKey, *c.remembered);
        const std::string file = caseDir.file("net.kova.server");
        if (c.fileThere) {
            ASSERT_FALSE(writeFileAtomically(file, "x", 0755));
        }
        test::FakeServiceInstaller caseInstaller;
        ServerHelperClient caseClient{
            queue, log, caseDefaults, caseInstaller,
            ServerHelperClientSettings{caseDir.file("s.sock"), file, "7"}};

        InstallOutcome outcome;
        caseClient.ensureInstalledWithCompletion(recordInto(outcome));
        settle(outcome);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(caseDaemon.requests(kServerOpGetVersion), c.versionQuestions);
        EXPECT_EQ(static_cast<int>(caseInstaller.installs.size()), c.installs);
        if (c.installs) {
            EXPECT_EQ(caseInstaller.installs[0], "net.kova.server");
        }
        // Whichever way a case went, the current build is remembered at the end: it was there
        // already, the daemon confirmed it, or an install put it there.
        EXPECT_EQ(caseDefaults.string(kServerDaemonVersionKey), std::optional<std::string>("7"));
    }
}

TEST_F(ServerHelperClientTest, RememberedBuildCompletesAtOnceOnTheCallersQueue) {
    placeDaemonFile();
    defaults.set(kServerDaemonVersionKey, "7");
    InstallOutcome outcome;
    client.ensureInstalledWithCompletion(recordInto(outcome));
    // This path completes inside the call itself, so a caller must be ready for its completion to
    // run before ensureInstalledWithCompletion returns.
    EXPECT_EQ(outcome.calls, 1);  // before the queue ran anything
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(daemon.connectionsOpened(), 0);
}

TEST_F(ServerHelperClientTest, ReinstallDropsTheConnectionToTheOldDaemon) {
    placeDaemonFile();
    daemon.setVersion("6");
    InstallOutcome outcome;
    client.ensureInstalledWithCompletion(recordInto(outcome));
    settle(outcome);
    EXPECT_TRUE(outcome.ok);
    // The daemon notices the closed connection in its own time, so this waits instead of checking
    // once.
    ASSERT_TRUE(daemon.waitFor([&] { return daemon.openConnections() == 0; }));
    EXPECT_EQ(defaults.string(kServerDaemonVersionKey), std::optional<std::string>("7"));

    bool stopped = false;
    client.stopServerWithCompletion([&](bool ok) { stopped = ok; });
    ASSERT_TRUE(queue.pumpUntil([&] { return stopped; }));
    // The version question used the first connection and the stop request the second. A count of 1
    // would mean that the client still spoke over the connection from before the reinstall.
    EXPECT_EQ(daemon.connectionsOpened(), 2);
}

TEST_F(ServerHelperClientTest, SilentDaemonIsReinstalledAfterEightSecondsAndItsLateReplyIgnored) {
    placeDaemonFile();
    daemon.setStalled(true);
    InstallOutcome outcome;
    client.ensureInstalledWithCompletion(recordInto(outcome));
    // Makes sure the question has reached the daemon, so that the clock runs against a request
    // truly waiting for its reply.
    ASSERT_TRUE(daemon.waitFor([&] { return daemon.requests(kServerOpGetVersion) == 1; }));
    // The limit is pinned to the millisecond: nothing happens at 7999 ms, and the install starts
    // at 8000 ms.
    queue.advance(7999ms);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_TRUE(installer.installs.empty());
    queue.advance(1ms);
    EXPECT_EQ(installer.installs.size(), 1u);
    // The overdue reply is let go before settle() pumps, so it can arrive during the wait; it must
    // cause neither a second completion nor a second install.
    daemon.releaseStalled();
    settle(outcome);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(installer.installs.size(), 1u);
}

TEST_F(ServerHelperClientTest, ReplyAndTimerArrivingTogetherCompleteOnce) {
    placeDaemonFile();
    daemon.setStalled(true);
    InstallOutcome outcome;
    client.ensureInstalledWithCompletion(recordInto(outcome));
    ASSERT_TRUE(daemon.waitFor([&] { return daemon.requests(kServerOpGetVersion) == 1; }));
    queue.advance(7999ms);
    // The post count is read before the reply is released; read afterwards, it might already
    // include the reply, and the wait would then be for a post that does not come.
    const auto seen = queue.posts();
    daemon.releaseStalled();
    // Waits until the reply is queued without running it, so that it is still pending when the
    // timer falls due.
    ASSERT_TRUE(queue.waitForPostAfter(seen));
    queue.advance(1ms);  // the reply and the timer run in this one step
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    // The reply wins the tie: the daemon's build matches, so the timer running in the same step
    // must not start an install.
    EXPECT_TRUE(installer.installs.empty());
    queue.advanceSeconds(60);
    EXPECT_EQ(outcome.calls, 1);
}

TEST_F(ServerHelperClientTest, UnreachableDaemonIsReinstalledWithoutWaiting) {
    placeDaemonFile();
    daemon.die();
    InstallOutcome outcome;
    client.ensureInstalledWithCompletion(recordInto(outcome));
    // The clock is not advanced here, so the install cannot have come from the eight-second limit;
    // the failed connection itself must trigger it.
    ASSERT_TRUE(queue.pumpUntil([&] { return outcome.calls > 0; }));
    EXPECT_EQ(installer.installs.size(), 1u);
    EXPECT_EQ(logCount("net.kova.server socket error"), 0);  // version questions log nothing
}

TEST_F(ServerHelperClientTest, InstallFailuresRetryOnlyAfterAConflictingUnitIsRemoved) {
    struct Case {
        const char* name;
        std::vector<std::optional<Error>> results;
        std::optional<Error> removal;
        bool ok;
        std::size_t installs;
        std::size_t removals;
        std::optional<std::string> error;
    };
    // The results are handed out one per install attempt. In the first case attempt one meets the
    // conflict, the removal succeeds, and attempt two succeeds a second later: two installs and
    // one removal. When the removal is declined, the caller is told of the original conflict, not
    // of the declined password.
    const Case cases[] = {
        {"conflict, removed, retry succeeds",
         {kRegistrationConflict, std::nullopt},
         std::nullopt,
         true,
         2,
         1,
         std::nullopt},
        {"conflict twice: second failure is final",
         {kRegistrationConflict, kRegistrationConflict},
         std::nullopt,
         false,
         2,
         1,
         kRegistrationConflict.message},
        {"conflict, removal declined: first error",
         {kRegistrationConflict},
         kDeclined,
         false,
         1,
         1,
         kRegistrationConflict.message},
        {"password declined: no removal",
         {kDeclined},
         std::nullopt,
         false,
         1,
         0,
         kDeclined.message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installer.installs.clear();
        installer.removals.clear();
        installer.installResults.assign(c.results.begin(), c.results.end());
        installer.removalResult = c.removal;
        // An old build is stored beforehand so that the check at the end can show a failed install
        // erasing it, not just leaving the key unset.
        defaults.set(kServerDaemonVersionKey, "5");
        log.clear();

        InstallOutcome outcome;
        client.installDaemonWithCompletion(recordInto(outcome));
        // Runs what is due now: the first attempt and any removal. A retry still has to wait for
        // its timer.
        queue.runPending();
        if (c.installs == 2) {
            // The service manager gets a second to let go of the old unit.
            queue.advance(999ms);
            EXPECT_EQ(installer.installs.size(), 1u);
            queue.advance(1ms);
        }
        settle(outcome);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(installer.installs.size(), c.installs);
        EXPECT_EQ(installer.removals.size(), c.removals);
        if (c.error) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->message, *c.error);
        }
        // After a failure no build may stay remembered, or a later ensureInstalledWithCompletion
        // could take the stored value as proof that the daemon is in place.
        EXPECT_EQ(defaults.string(kServerDaemonVersionKey),
                  c.ok ? std::optional<std::string>("7") : std::nullopt);
        // Each failed attempt logs one line. Two results with a final success give 2 - 1 = 1 line,
        // and two conflicts give 2.
        EXPECT_EQ(logCount("net.kova.server install failed: "),
                  static_cast<int>(c.results.size()) - (c.ok ? 1 : 0));
    }
}

TEST_F(ServerHelperClientTest, InstalledVersionIsNoneWhenMissingSilentOrUnreachable) {
    std::vector<std::optional<std::string>> answers;
    auto record = [&](std::optional<std::string> v) { answers.push_back(std::move(v)); };

    client.getInstalledVersionWithCompletion(record);  // no file
    EXPECT_TRUE(answers.empty());                      // never synchronously
    queue.runPending();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::nullopt);

    placeDaemonFile();
    client.getInstalledVersionWithCompletion(record);
    ASSERT_TRUE(queue.pumpUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers[1], std::optional<std::string>("7"));

    daemon.setStalled(true);
    client.getInstalledVersionWithCompletion(record);
    // The count is 2 because the question answered just before was the first one.
    ASSERT_TRUE(daemon.waitFor([&] { return daemon.requests(kServerOpGetVersion) == 2; }));
    // This question gives up after two seconds, sooner than the eight that
    // ensureInstalledWithCompletion allows, and reports no version.
    queue.advance(1999ms);
    EXPECT_EQ(answers.size(), 2u);
    queue.advance(1ms);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2], std::nullopt);
    daemon.releaseStalled();
    // Here the expected result is a wait that runs out: the late reply gets 300 ms to arrive and
    // must not produce a fourth answer.
    EXPECT_FALSE(queue.pumpUntil([&] { return answers.size() > 3; }, 300ms));
}

// Each of the six operations, its completion's results recorded as text.
struct Operation {
    const char* name;
    std::function<void(ServerHelperClient&, std::function<void(std::string)>)> run;
};

// Keeps a missing text apart from an empty one: no value becomes none, while an empty string
// becomes a pair of quotes.
std::string quoted(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "none";
}

// Gives completions of different shapes one common text form, so that the tests below can compare
// them in a single loop. Flags are written as digits: a configure call that succeeds with its
// second flag set and no error reads "11 none".
const std::vector<Operation>& sixOperations() {
    static const std::vector<Operation> operations = {
        {kServerOpConfigure,
         [](ServerHelperClient& c, std::function<void(std::string)> done) {
             c.configureWithServerBinary(
                 "/usr/sbin/openvpn", "port 41990\n", ServerPKIEntries{}, 41990,
                 [done](bool ok, bool open, std::optional<std::string> e) {
                     done(std::to_string(ok) + std::to_string(open) + " " + quoted(e));
                 });
         }},
        {kServerOpDeconfigure,
         [](ServerHelperClient& c, std::function<void(std::string)> done) {
             c.deconfigureWithCompletion([done](bool ok) { done(std::to_string(ok)); });
         }},
        {kServerOpStartServer,
         [](ServerHelperClient& c, std::function<void(std::string)> done) {
             c.startServerWithCompletion([done](bool ok, std::optional<std::string> e) {
                 done(std::to_string(ok) + " " + quoted(e));
             });
         }},
        {kServerOpStopServer,
         [](ServerHelperClient& c, std::function<void(std::string)> done) {
             c.stopServerWithCompletion([done](bool ok) { done(std::to_string(ok)); });
         }},
        {kServerOpSetLANAccess,
         [](ServerHelperClient& c, std::function<void(std::string)> done) {
             c.setLANAccess(2, "alice", [done](bool ok) { done(std::to_string(ok)); });
         }},
        {kServerOpGetHostStatus,
         [](ServerHelperClient& c, std::function<void(std::string)> done) {
             c.getHostStatusWithCompletion([done](std::int64_t state, Json info) {
                 done(std::to_string(state) + " " + info.dump());
             });
         }},
    };
    return operations;
}

TEST_F(ServerHelperClientTest, OperationsAnswerOnceWithTheDaemonsReply) {
    // The replies are compared as text, so the order of the keys in the dumped host status matters
    // too.
    const std::map<std::string, std::string> expected = {
        {kServerOpConfigure, "11 none"},  {kServerOpDeconfigure, "1"},
        {kServerOpStartServer, "1 none"}, {kServerOpStopServer, "1"},
        {kServerOpSetLANAccess, "1"},     {kServerOpGetHostStatus, "2 {\"clients\":1,\"state\":2}"},
    };
    for (const auto& op : sixOperations()) {
        SCOPED_TRACE(op.name);
        std::vector<std::string> results;
        op.run(client, [&](std::string r) {
            EXPECT_TRUE(queue.isCurrent());
            results.push_back(std::move(r));
        });
        ASSERT_TRUE(queue.pumpUntil([&] { return !results.empty(); }));
        // The extra minute gives a forgotten request timer the chance to fire; the comparison with
        // a one-element list then catches a second result.
        queue.advanceSeconds(60);
        EXPECT_EQ(results, std::vector<std::string>{expected.at(op.name)});
        EXPECT_EQ(daemon.requests(op.name), 1);
    }
    EXPECT_EQ(daemon.connectionsOpened(), 1);  // one connection serves them all
}

TEST_F(ServerHelperClientTest, ConnectionErrorsBecomeFailureResultsExactlyOnce) {
    // Two ways to lose the daemon: it is not there, or it drops the connection
    // while the request waits for its reply.
    for (const bool midRequest : {false, true}) {
        for (const auto& op : sixOperations()) {
            SCOPED_TRACE(std::string(op.name) + (midRequest ? " (dropped mid-request)" : ""));
            if (midRequest) {
                // The daemon is started anew for each operation, because the pass before ended
                // with die().
                ASSERT_TRUE(daemon.start());
                daemon.setDropOnRequest(true);
            } else {
                daemon.die();
            }
            // Cleared for each operation, so that the single line expected below belongs to this
            // one failure.
            log.clear();
            std::vector<std::string> results;
            op.run(client, [&](std::string r) { results.push_back(std::move(r)); });
            ASSERT_TRUE(queue.pumpUntil([&] { return !results.empty(); }));
            queue.advanceSeconds(60);
            ASSERT_EQ(results.size(), 1u);

            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 1u);
            const std::string prefix = "net.kova.server socket error: ";
            ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
            // The wording of a socket error depends on the system, so it is taken from the log and
            // used to build the expected results. This also proves that the caller and the log are
            // given the same text.
            const std::string description = lines[0].substr(prefix.size());
            EXPECT_FALSE(description.empty());
            // A lost connection must look like an ordinary failure: flags turn to 0, the error
            // text is passed on where the completion has room for it, and the host status becomes
            // state 3 with the text under "error".
            const std::map<std::string, std::string> expected = {
                {kServerOpConfigure, "00 \"" + description + "\""},
                {kServerOpDeconfigure, "0"},
                {kServerOpStartServer, "0 \"" + description + "\""},
                {kServerOpStopServer, "0"},
                {kServerOpSetLANAccess, "0"},
                {kServerOpGetHostStatus, "3 " + Json{{"error", description}}.dump()},
            };
            EXPECT_EQ(results[0], expected.at(op.name));
            if (midRequest) {
                // Shows that the request did arrive, so the failure came from losing the
                // connection while waiting and not from failing to connect.
                EXPECT_EQ(daemon.requests(op.name), 1);
                daemon.die();
            }
        }
    }
}

TEST_F(ServerHelperClientTest, MissingOwnerNameIsSentEmpty) {
    int done = 0;
    client.setLANAccess(0, std::nullopt, [&](bool) { ++done; });
    // The daemon's record is read after the completion, when the request is sure to have been
    // handled.
    ASSERT_TRUE(queue.pumpUntil([&] { return done == 1; }));
    EXPECT_EQ(daemon.lastLANAccess(), (ServerLANAccessRequest{0, ""}));
    client.setLANAccess(1, "alice", [&](bool) { ++done; });
    ASSERT_TRUE(queue.pumpUntil([&] { return done == 2; }));
    EXPECT_EQ(daemon.lastLANAccess(), (ServerLANAccessRequest{1, "alice"}));
}

TEST_F(ServerHelperClientTest, PushesReachTheDelegateOnTheMainQueue) {
    RecordingDelegate delegate(queue);
    client.setDelegate(&delegate);
    bool stopped = false;
    // The client connects on its first request, and the daemon can push only over an open
    // connection. Any request would do for this.
    client.stopServerWithCompletion([&](bool) { stopped = true; });  // opens the connection
    ASSERT_TRUE(queue.pumpUntil([&] { return stopped; }));

    daemon.pushState(1, Json{{"state", 1}});
    daemon.pushState(2, Json{{"state", 2}, {"clients", 0}});
    ASSERT_TRUE(queue.pumpUntil([&] { return delegate.states.size() == 2; }));
    EXPECT_EQ(delegate.states[0], std::make_pair(std::int64_t{1}, Json{{"state", 1}}));
    EXPECT_EQ(delegate.states[1],
              std::make_pair(std::int64_t{2}, Json{{"state", 2}, {"clients", 0}}));
    // The delegate is a local and is destroyed before the fixture's client, which must not be left
    // pointing at it.
    client.setDelegate(nullptr);
}

TEST_F(ServerHelperClientTest, DaemonGivenOnTheCommandLineIsNeverInstalled) {
    ServerHelperClientSettings settings{dir.file("s.sock"), dir.file("absent"), "7"};
    settings.givenSocket = true;
    ServerHelperClient given{queue, log, defaults, installer, settings};
    // The daemon counts as installed although the file named in the settings does not exist.
    EXPECT_TRUE(given.isDaemonInstalled());

    InstallOutcome matching;
    given.ensureInstalledWithCompletion(recordInto(matching));
    settle(matching);
    EXPECT_TRUE(matching.ok);
    // A match is not remembered for a given daemon: the stored build describes an installed one.
    // The second call below therefore has to ask again and sees the changed version.
    EXPECT_FALSE(defaults.contains(kServerDaemonVersionKey));

    daemon.setVersion("6");
    InstallOutcome other;
    given.ensureInstalledWithCompletion(recordInto(other));
    settle(other);
    EXPECT_FALSE(other.ok);
    ASSERT_TRUE(other.error);
    // A mismatch cannot be cured by installing here, so it is reported as an error that names the
    // command-line option behind it.
    EXPECT_NE(other.error->message.find("--server-socket"), std::string::npos);
    EXPECT_TRUE(installer.installs.empty());
}

}  // namespace
