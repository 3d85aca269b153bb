// The application controller's directory and identity operations: fetching both
// documents, adopting a directory, the refresh policy, and the directory status and
// summary shown in the main window. Main queue only.
#include <cmath>

#include "app/AppDelegate.h"
#include "core/Localization.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/DirectoryEndpoints.h"
#include "discovery/EventReporter.h"
#include "discovery/Kven.h"
#include "discovery/ServerRecordReader.h"

namespace kova {

namespace {

constexpr double kDirectoryStaleSeconds = 600;
constexpr double kDirectoryThrottleSeconds = 60;
constexpr double kProbeStaleSeconds = 600;

// Reads the wall clock, so the result is negative when the clock was set back after `then`. A
// negative age lies below every limit here and counts as recent.
double secondsSince(SystemTime then, SystemTime now) {
    return std::chrono::duration<double>(now - then).count();
}

}  // namespace

// Built on first use, so the support directory, the queue and the seed path are read then and not
// when the controller is constructed. The cache is owned by the controller, which its log callback
// captures.
DirectoryCache& AppDelegate::directoryCache() {
    if (!directoryCache_) {
        directoryCache_ = std::make_unique<DirectoryCache>(
            applicationSupportDirectory(), queue(), ports_.directorySeedPath,
            [this](const std::string& line) { appendLog(line); });
    }
    return *directoryCache_;
}

void AppDelegate::fetchCertFromServer() {
    appendLog("Fetching certificate...");
    if (mainWindow() && connectionState == ConnectionState::Disconnected)
        mainWindow()->showMessage(L("Fetching certificate..."), MessageKind::Plain);
    // Cleared at the start so that an error seen later belongs to this attempt. Each failure
    // branch below sets it again.
    certificateFetchError.reset();
    auto finished = sessionGuarded([this](Result<std::string> result) {
        if (!result.ok()) {
            const Error& error = result.error();
            certificateFetchError = error.message;
            // Tested before the connection state, so an expired session is handled even while a
            // tunnel is up. The other failures below are only recorded in that case.
            if (error.code == 401) {
                handleSessionExpired();
                if (mainWindow())
                    mainWindow()->showMessage(L("Authorization error. Please log in again."),
                                              MessageKind::Red);
                return;
            }
            // While a tunnel is being made or up, the identity in use stays as it is.
            if (connectionState != ConnectionState::Disconnected) return;
            appendLog("Certificate fetch failed: " + error.message);
            if (cachedIdentity) {
                appendLog("Using cached certificate");
                if (mainWindow())
                    mainWindow()->showMessage(L("READY TO CONNECT"), MessageKind::OrangeUpper);
            } else if (mainWindow()) {
                mainWindow()->showMessage(L("Profile Manager unavailable"), MessageKind::Red);
            }
            needsProfileRefresh = true;
            return;
        }
        // A reply that cannot be read leaves cachedIdentity and the saved copy as they were,
        // because both are replaced only after this check.
        auto identity = kova_decryptAndParseDict(result.value());
        if (!identity) {
            appendLog("Certificate: failed to decrypt/parse response");
            certificateFetchError = "the reply could not be decrypted or parsed";
            return;
        }
        cachedIdentity = std::move(identity);
        usingServerProfile = true;
        usingCustomProfile = false;
        // The reply is stored as received, not the parsed form, so what is on disk still needs the
        // same decrypting and parsing.
        saveCachedIdentity(result.value());
        appendLog("Certificate loaded");
        if (MainWindowView* window = mainWindow()) window->updateUserInfo(userName, userEmail);
        updateProfileUIState(ProfileState::Account);
        // The directory is requested only once an identity has been accepted. A failed certificate
        // fetch therefore starts no directory request from here.
        fetchDirectoryFromServer();
    });
    if (!ports_.directoryEndpoints) {
        // Fails like an unreachable backend, on the next turn as a real request would.
        queue().post([finished] {
            finished(Result<std::string>(Error{"", -1, "no directory service"}));
        });
        return;
    }
    ports_.directoryEndpoints->fetchCertWithToken(authToken.value_or(""), finished);
}

// Common start of both directory requests. It raises fetchingDirectory but does not lower it: each
// completion passed in must clear the flag, or refreshDirectoryForced would refuse every later
// refresh.
void AppDelegate::requestDirectory(std::function<void(Result<std::string>)> completion) {
    fetchingDirectory = true;
    // Stamped when the request starts, not when it succeeds, so a failed attempt also counts
    // towards the 60-second throttle.
    lastDirectoryFetchAttempt = queue().nowSystem();
    publishDirectoryStatus();
    auto finished = sessionGuarded(std::move(completion));
    if (!ports_.directoryEndpoints) {
        queue().post([finished] {
            finished(Result<std::string>(Error{"", -1, "no directory service"}));
        });
        return;
    }
    ports_.directoryEndpoints->fetchDirectoryWithToken(authToken.value_or(""),
                                                       includeTestingServers(), finished);
}

void AppDelegate::fetchDirectoryFromServer() {
    requestDirectory([this](Result<std::string> result) {
        // Cleared before the reply is applied, because applying it publishes the status and would
        // otherwise still report a fetch in progress.
        fetchingDirectory = false;
        if (!result.ok()) {
            appendLog("Directory fetch failed: " + result.error().message);
            publishDirectoryStatus();
            return;
        }
        applyFetchedDirectory(result.value());
        // Needed although applying a good reply may already publish: a rejected reply returns
        // early without doing so, and the window would go on showing the fetch.
        publishDirectoryStatus();
        if (mainWindow() && connectionState == ConnectionState::Disconnected && !updateAvailable)
            mainWindow()->showMessage(L("READY TO CONNECT"), MessageKind::GreenUpper);
    });
}

// Replaces the directory only when the text both parses and lists at least one server. Otherwise
// the list in memory and the saved copy stay in use, so a bad reply cannot empty a working list.
void AppDelegate::applyFetchedDirectory(const std::string& text) {
    auto directory = kova_decryptAndParseDirectory(text);
    if (!directory) {
        appendLog("Directory: failed to decrypt/parse response");
        return;
    }
    if (!kova_directoryHasServers(directory)) {
        appendLog("Directory: response has no servers — keeping cached list");
        return;
    }
    cachedDirectory = std::move(directory);
    if (ports_.eventReporter) ports_.eventReporter->updateFromDirectory(cachedDirectory->document);
    saveCachedDirectory(text);
    // Ranks the new servers with the probe results already held, so the list appears at once. The
    // probe started at the end of this method then measures the new set.
    rankAndPublishServers();
    showDirectorySummary();
    refreshServerProbe();
}

// With servers in hand it connects at once, even from a stale list, and lets the refresh run
// beside it. Without them the connection waits for the reply, and connectAwaitsDirectory_ is set
// for that time.
void AppDelegate::fetchDirectoryAndConnect() {
    if (kova_directoryHasServers(cachedDirectory)) {
        if (directoryCacheAge() >= kDirectoryStaleSeconds) refreshDirectoryThrottled();
        connectWithDirectory(cachedDirectory);
        return;
    }
    connectAwaitsDirectory_ = true;
    requestDirectory([this](Result<std::string> result) {
        // The flags are cleared before the cancel check below, so a cancelled attempt does not
        // leave them set.
        connectAwaitsDirectory_ = false;
        fetchingDirectory = false;
        publishDirectoryStatus();
        // The user cancelled while the request was out: the reply is not adopted.
        if (connectionState != ConnectionState::Connecting) return;
        if (!result.ok() || result.value().empty()) {
            appendLog("Server list unavailable");
            lastConnectionFailed = true;
            transitionToState(ConnectionState::Disconnected, L("Server list unavailable"));
            return;
        }
        applyFetchedDirectory(result.value());
        // If the reply was rejected, cachedDirectory still has no servers, and
        // connectWithDirectory ends the attempt with its own "No servers available" message.
        connectWithDirectory(cachedDirectory);
    });
}

void AppDelegate::refreshDirectoryIfStale() {
    if (directoryCacheAge() >= kDirectoryStaleSeconds) refreshDirectoryThrottled();
    // The probe has its own age, separate from the directory's: a fresh list can still get a new
    // probe, and a missing probeDate counts as stale.
    if (!probeDate || secondsSince(*probeDate, queue().nowSystem()) >= kProbeStaleSeconds)
        refreshServerProbe();
}

// Limits automatic refreshes to one attempt a minute. With a list 700 seconds old and the last
// attempt 30 seconds ago, the caller's 600-second test passes but 30 < 60 stops the request here.
void AppDelegate::refreshDirectoryThrottled() {
    if (lastDirectoryFetchAttempt &&
        secondsSince(*lastDirectoryFetchAttempt, queue().nowSystem()) < kDirectoryThrottleSeconds)
        return;
    refreshDirectoryForced();
}

// Skips the throttle but not the other conditions: no request is made while an imported profile is
// in use, without a login token, or while another fetch is out.
void AppDelegate::refreshDirectoryForced() {
    if (usingCustomProfile || !authToken || authToken->empty() || fetchingDirectory) return;
    fetchDirectoryFromServer();
}

void AppDelegate::refreshServersRequested() {
    appendLog("Server list refresh requested");
    refreshServerProbe();
    refreshDirectoryForced();
    publishDirectoryStatus();
}

void AppDelegate::publishDirectoryStatus() {
    MainWindowView* window = mainWindow();
    if (!window) return;
    double age = directoryCacheAge();
    std::optional<SystemTime> updated;
    // An age that is not finite has no matching date, and converting it to clock ticks would be
    // undefined, so the window gets no date. An age of 90 gives the time 90 seconds ago.
    if (std::isfinite(age))
        updated = queue().nowSystem() - std::chrono::duration_cast<SystemTime::duration>(
                                            std::chrono::duration<double>(age));
    window->updateDirectoryStatus(updated, fetchingDirectory || probing);
}

void AppDelegate::showDirectorySummary() {
    MainWindowView* window = mainWindow();
    if (!window) return;
    if (auto summary = directorySummaryText(directoryServers()))
        window->updateServerSummary(*summary);
}

// Gives the event reporter the restored directory's document before any fetch has run. This method
// itself does not set cachedDirectory or publish servers.
void AppDelegate::loadMirrorPoolAtLaunch() {
    auto directory = restoreCachedDirectory();
    if (directory && ports_.eventReporter)
        ports_.eventReporter->updateFromDirectory(directory->document);
}

}  // namespace kova
