/*
 * Carries out one run without windows and returns its exit status: 0 after printing what it found,
 * 1 with a reason on the error stream. run() takes one of three paths: signing in with the given
 * account, refreshing a stored session, or printing the caches. The first two start asynchronous
 * work in the controller, run the main queue until the outcome shows, and meet in finishDiscovery,
 * which prints the ranking. Their waits share one deadline set at construction, so a slow sign-in
 * leaves less time for the server list.
 */
#include "app/HeadlessSession.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/Localization.h"
#include "core/TerminalText.h"
#include "discovery/ProbeResult.h"
#include "discovery/ServerDisplay.h"

namespace kova {

namespace {

// Without a result (or when the name did not resolve) the ranking reports reach 0.
std::string reachText(const ServerRecord& record) {
    switch (record.reach) {
        case KOVAProbeResult::kReachable:
            return "reachable";
        case KOVAProbeResult::kUnreachable:
            return "unreachable";
        default:
            return "not probed";
    }
}

std::string rttText(const ServerRecord& record) {
    // Zero is a measured time and prints as "0 ms"; a negative value means there is none to show.
    return record.rtt >= 0 ? std::to_string(record.rtt) + " ms" : std::string("-");
}

std::string addressText(const ServerRecord& record) {
    return record->host.value_or("?") + ":" +
           (record->port ? std::to_string(*record->port) : std::string("?"));
}

// Characters, not bytes, so that names outside ASCII line up.
std::size_t displayWidth(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // UTF-8 continuation bytes look like 10xxxxxx, so the mask gives 0x80 and they are not
        // counted: "é" is two bytes but one character.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string padded(const std::string& text, std::size_t width) {
    const std::size_t have = displayWidth(text);
    // The comparison has to come first: the sizes are unsigned, and width - have would wrap for
    // text wider than the column.
    return have >= width ? text : text + std::string(width - have, ' ');
}

}  // namespace

std::string rankedServerSummary(const ServerList& ranked, const std::optional<ServerRecord>& pick) {
    if (ranked.empty()) return "No servers\n";
    // All rows are built before any line is written, because the widest cell of a column may be in
    // the last row. The four widths match the four cells of a row.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> widths(4, 0);
    for (const auto& record : ranked) {
        // Titles and addresses come from the directory: printed only once made safe.
        std::vector<std::string> row = {terminalSafeText(KOVAServerDisplayTitle(record)),
                                        terminalSafeText(addressText(record)), reachText(record),
                                        rttText(record)};
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        rows.push_back(std::move(row));
    }
    std::string text;
    for (std::size_t n = 0; n < rows.size(); ++n) {
        // Ranks count from 1: when the pick equals the second record, its line starts with "* 2.
        // ".
        std::string line =
            (pick && ranked[n] == *pick ? "* " : "  ") + std::to_string(n + 1) + ". ";
        // Stops before the last cell, which is added unpadded so that lines do not end in blanks.
        for (std::size_t i = 0; i + 1 < rows[n].size(); ++i)
            line += padded(rows[n][i], widths[i]) + "  ";
        line += rows[n].back();
        text += line + "\n";
    }
    return text;
}

HeadlessSession::HeadlessSession(AppDelegate& app, EventLoopMainQueue& queue, std::ostream& out,
                                 std::ostream& err, Duration timeLimit)
    : app_(app),
      queue_(queue),
      out_(out),
      err_(err),
      timeLimit_(timeLimit),
      deadline_(queue.now() + timeLimit) {}

int HeadlessSession::run(const HeadlessOptions& options) {
    app_.appendLog(L("KOVA VPN starting..."));
    if (options.email && options.password) return runSignedIn(*options.email, *options.password);
    // A sign-in the user logged out of (kept by a locked keyring) is not used.
    if (app_.signInRemovalStillPending()) return runFromCaches();
    if (auto token = app_.keychain().retrieveAuthToken()) return runStoredSession(*token);
    return runFromCaches();
}

Duration HeadlessSession::remaining() const {
    // Once the deadline has passed this stays at zero, so later waits are not given a negative
    // time.
    return std::max(Duration::zero(), deadline_ - queue_.now());
}

int HeadlessSession::runSignedIn(const std::string& email, const std::string& password) {
    // Shared with the completion, which may outlive this call when time runs out.
    struct Outcome {
        bool ok = false;
        std::optional<std::string> message;
    };
    // The outer optional separates "no answer yet", which the wait below tests, from an answer
    // that reports failure.
    auto login = std::make_shared<std::optional<Outcome>>();
    app_.performLoginWithEmail(email, password,
                               [login](bool ok, std::optional<std::string> message) {
                                   login->emplace(Outcome{ok, std::move(message)});
                               });
    if (!queue_.runUntil([&] { return login->has_value(); }, remaining())) {
        err_ << "kova: no answer to the sign-in within "
             << std::chrono::duration_cast<std::chrono::seconds>(timeLimit_).count() << " s\n";
        return 1;
    }
    if (!(*login)->ok) {
        err_ << "kova: sign-in failed: " << terminalSafeText((*login)->message.value_or(""))
             << "\n";
        return 1;
    }
    out_ << "Signed in as " << terminalSafeText(app_.userEmail.value_or(email)) << "\n";
    // The sign-in has asked for the identity, which brings the directory.
    return finishDiscovery();
}

int HeadlessSession::runStoredSession(const std::string& token) {
    // As the launch restores a session: what the caches hold first, then a refresh.
    app_.authToken = token;
    app_.userEmail = app_.keychain().retrieveEmail();
    app_.updateProfileUIState(ProfileState::Restoring);
    app_.loadMirrorPoolAtLaunch();
    app_.cachedIdentity = app_.restoreCachedIdentity();
    // The cached directory is restored only along with an identity; without one the session stays
    // in the Restoring state until the refresh moves it on.
    if (app_.cachedIdentity) {
        app_.usingServerProfile = true;
        app_.cachedDirectory = app_.restoreCachedDirectory();
        app_.updateProfileUIState(ProfileState::Account);
    }
    out_ << "Stored session of " << terminalSafeText(app_.userEmail.value_or("this account"))
         << "\n";
    app_.refreshSessionInBackground(token);
    // The refresh is given no completion, so its end is read from the controller's fields. The
    // token was set above, so finding it gone means the session was dropped; otherwise the wait
    // lasts until discovery settles.
    if (!queue_.runUntil([this] { return !app_.authToken || discoverySettled(); }, remaining())) {
        err_ << "kova: the stored session could not be refreshed in time (see the log)\n";
        return 1;
    }
    if (!app_.authToken) {
        err_ << "kova: the stored session has expired; sign in again with --email\n";
        return 1;
    }
    // needsProfileRefresh also counts as settled, so a failed refresh arrives here. It ends the
    // run only without a probeDate; with one there is a probed ranking to go on with.
    if (app_.needsProfileRefresh && !app_.probeDate) {
        err_ << "kova: could not refresh the stored session (see the log)\n";
        return 1;
    }
    return finishDiscovery();
}

int HeadlessSession::finishDiscovery() {
    // This is the real wait after a sign-in. On the stored-session path the condition already held
    // when the wait there ended.
    if (!queue_.runUntil([this] { return discoverySettled(); }, remaining())) {
        err_ << "kova: the server list did not arrive in time (see the log)\n";
        return 1;
    }
    // Settled does not mean successful: discoverySettled is also true after a failed fetch. The
    // identity is tested first because the directory follows from it, so the message names the
    // earlier failure.
    if (!app_.cachedIdentity) {
        err_ << "kova: could not fetch the account's identity: "
             << terminalSafeText(app_.certificateFetchError.value_or("see the log")) << "\n";
        return 1;
    }
    if (!app_.cachedDirectory) {
        err_ << "kova: could not fetch the server directory (see the log)\n";
        return 1;
    }
    out_ << kServerListHeading << rankedServerSummary(app_.rankedServers, app_.effectiveServer());
    return 0;
}

bool HeadlessSession::discoverySettled() const {
    // Tested first, so that a probeDate already set does not end the wait while a probe run is
    // still going.
    if (app_.probing) return false;
    if (app_.probeDate) return true;
    // A failed identity fetch (refused, unreachable, unreadable) ends the run; a directory
    // fetch that ended without starting a probe run (failed, or nothing to probe) leaves
    // nothing to wait for.
    if (app_.certificateFetchError || app_.needsProfileRefresh) return true;
    // Both halves are needed: before the first attempt nothing is being fetched either, and that
    // must not pass for the end.
    return app_.lastDirectoryFetchAttempt && !app_.fetchingDirectory;
}

// Works from stored data alone, without running the queue. A missing identity is reported but does
// not stop the list from being shown, and empty caches still give status 0.
int HeadlessSession::runFromCaches() {
    app_.loadMirrorPoolAtLaunch();
    app_.cachedIdentity = app_.restoreCachedIdentity();
    app_.cachedDirectory = app_.restoreCachedDirectory();
    out_ << (app_.cachedIdentity ? "Cached identity: present\n"
                                 : "Cached identity: none (sign in with --email)\n");
    if (!app_.cachedDirectory) {
        out_ << "Cached server list: none\n";
        return 0;
    }
    app_.updateCountrySelectorFromDirectory(app_.cachedDirectory);
    out_ << "Cached server list (not probed; * marks kova's pick):\n"
         << rankedServerSummary(app_.rankedServers, app_.effectiveServer());
    return 0;
}

}  // namespace kova
