// Verification of a fresh tunnel: asks the backend, through the tunnel, which address
// it sees and compares it with the server's published exits and the pre-tunnel address.
#include <charconv>
#include <string_view>

#include "app/AppDelegate.h"
#include "app/CountryNames.h"
#include "core/Localization.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/EventReporter.h"

namespace kova {

namespace {

// A tunnel in GettingReady is tried up to four times and ends either Connected, with a verdict in
// verificationResult, or Disconnected with a message. Each reply is weighed in a fixed order: a
// match with a published exit, then the address from before the tunnel, then some other address
// while exits are published, then no published exit at all. Every run takes a new number from
// verificationRun_, and replies or timers carrying an older number, or arriving in another state,
// are dropped.
constexpr int kGeoAttempts = 4;

std::string orDash(const std::optional<std::string>& s) {
    return s ? *s : std::string("-");
}

// The host part of a URL: between "://" (or the start) and the port, path or end.
std::string hostOfBase(const std::string& base) {
    // The parts are cut off from the left: "user@host:8443/v1" becomes "host:8443/v1" and then
    // "host".
    std::string rest = base;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    // An '@' counts only before the first slash, as a later one belongs to the path. With no
    // slash, find returns npos, the largest value, so the '@' is accepted.
    if (auto at = rest.find('@'); at != std::string::npos && at < rest.find('/')) {
        rest = rest.substr(at + 1);
    }
    // Handled before the port is cut off, because a bracketed IPv6 host contains colons itself:
    // "[::1]:8080" gives "::1".
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        return close == std::string::npos ? rest.substr(1) : rest.substr(1, close - 1);
    }
    auto end = rest.find_first_of(":/?#");
    return end == std::string::npos ? rest : rest.substr(0, end);
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

bool kova_ipEqual(const Json& a, const Json& b) {
    auto na = kova_normIP(a);
    auto nb = kova_normIP(b);
    // Two values that cannot be normalised are not equal, so an absent exit compared with an
    // absent address is no match.
    return na && nb && *na == *nb;
}

bool isLocalDevHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // The length test comes first because size() - 6 is unsigned and would wrap for a shorter
    // name, making compare throw.
    if (host.size() >= 6 && host.compare(host.size() - 6, 6, ".local") == 0) return true;
    if (startsWith(host, "127.") || startsWith(host, "10.") || startsWith(host, "192.168.")) {
        return true;
    }
    if (startsWith(host, "172.")) {
        // The whole field must be a number in range: a wrapped or partly numeric
        // field must not turn a public host into one that skips verification.
        const auto end = host.find('.', 4);
        const std::string_view second = std::string_view(host).substr(
            4, end == std::string::npos ? std::string::npos : end - 4);
        unsigned field = 0;
        const auto [ptr, ec] = std::from_chars(second.data(), second.data() + second.size(), field);
        // from_chars must succeed and use up the whole field. "20" gives 20 and passes on to the
        // range test; "2x" stops at the x, and a number too large for unsigned reports an error,
        // so both return false.
        if (second.empty() || ec != std::errc() || ptr != second.data() + second.size()) {
            return false;
        }
        return field >= 16 && field <= 31;
    }
    return false;
}

bool AppDelegate::apiBaseIsLocalDev() const {
    // Without a geo port the host is empty and does not count as local, so verification is not
    // skipped.
    const std::string base = ports_.geo ? ports_.geo->baseURL() : std::string();
    return isLocalDevHost(hostOfBase(base));
}

void AppDelegate::fetchGeoInfo() {
    gettingReadyStartDate = queue().now();
    // The new number makes replies still on their way from an earlier run stale, which cancelling
    // the pending retry alone would not do.
    const std::uint64_t run = ++verificationRun_;
    pendingGeoRetry_.cancel();
    if (apiBaseIsLocalDev()) {
        appendLog(L("Local dev backend — skipping over-VPN verification"));
        // We are inside the transition to GettingReady: finish it before moving on.
        queue().post(guarded([this, run] {
            // The run and the state are tested again because either may have changed between
            // posting this and running it.
            if (run != verificationRun_) return;
            if (connectionState != ConnectionState::GettingReady) return;
            verificationResult = "skipped";
            transitionToState(ConnectionState::Connected, std::nullopt);
            if (MainWindowView* window = mainWindow()) window->setCountryUnverified(true);
        }));
        return;
    }
    setConnectionStatus(L("Verifying connection…"));
    fetchGeoInfoWithRetry(0);
}

void AppDelegate::fetchGeoInfoWithRetry(int attempt) {
    if (connectionState != ConnectionState::GettingReady) return;
    const std::uint64_t run = verificationRun_;
    auto finished = guarded([this, attempt, run](std::optional<Json> reply,
                                                 std::optional<Error> error) {
        if (run != verificationRun_) return;
        if (connectionState != ConnectionState::GettingReady) return;
        // Attempts count from 0, so the last of the four is number 3.
        const bool last = attempt == kGeoAttempts - 1;
        if (!reply || error) {
            std::string why = error && !error->message.empty() ? error->message : "network error";
            appendLog(format(L("geo attempt %d/%d: no response (%s)").c_str(), attempt + 1,
                             kGeoAttempts, why.c_str()));
            if (last) {
                failVerificationReason("no_path", L("Connection verification failed"));
            } else {
                scheduleGeoRetry(attempt);
            }
            return;
        }
        // The pointer to member lets one lambda read either exit address. It gives a null value
        // when there is no current server or the address is not published.
        const auto exit = [this](std::optional<std::string> ServerFields::*address) {
            if (!currentServer) return Json();
            const auto& value = currentServer->fields().*address;
            return value ? Json(*value) : Json();
        };
        // value() works only on an object, so a reply of another kind counts as showing no
        // address.
        const Json seen = reply->is_object() ? reply->value("ip", Json()) : Json();
        const Json expected4 = exit(&ServerFields::exitIpv4);
        const Json expected6 = exit(&ServerFields::exitIpv6);
        const Json preTunnel =
            cachedDirectory ? cachedDirectory->document.value("client_ip", Json()) : Json();
        // One address family is enough, as the backend sees a single address per request.
        const bool match = kova_ipEqual(seen, expected4) || kova_ipEqual(seen, expected6);
        const bool leak = kova_ipEqual(seen, preTunnel);
        const auto seenText =
            seen.is_string() ? std::optional(seen.get<std::string>()) : std::nullopt;
        const auto exp4 =
            expected4.is_string() ? std::optional(expected4.get<std::string>()) : std::nullopt;
        const auto exp6 =
            expected6.is_string() ? std::optional(expected6.get<std::string>()) : std::nullopt;
        // A match takes precedence over a leak, so an address that equals both the exit and the
        // one from before the tunnel is accepted. The branches below keep the same order.
        const std::string verdict = match  ? "MATCH"
                                    : leak ? L("REAL IP (not over VPN)")
                                           : std::string("unexpected");
        appendLog(format(L("geo attempt %d/%d: HTTP 200, exit %s, expected %s/%s → %s").c_str(),
                         attempt + 1, kGeoAttempts, seenText.value_or("(none)").c_str(),
                         orDash(exp4).c_str(), orDash(exp6).c_str(), verdict.c_str()));

        if (match) {
            double elapsed = 0;
            if (gettingReadyStartDate) {
                elapsed =
                    std::chrono::duration<double>(queue().now() - *gettingReadyStartDate).count();
            }
            auto code = reply->is_object() ? jsonString(*reply, "country_code") : std::nullopt;
            auto country = localizedCountryNameForCode(code);
            appendLog(format(L("Verified over VPN: %s (%s) in %.1fs").c_str(), seenText->c_str(),
                             country.value_or(L("Unknown")).c_str(), elapsed));
            // Set before the transition, so code that runs during it already finds the new result.
            verificationResult = "verified";
            transitionToState(ConnectionState::Connected, std::nullopt);
            if (MainWindowView* window = mainWindow()) window->setCountryUnverified(false);
            return;
        }
        if (leak) {
            // Seeing the old address is tolerated on the first three attempts, as routes may not
            // have taken effect yet; on the fourth it ends the connection.
            if (last) {
                failVerificationReason("leak", L("Not connected over VPN"));
            } else {
                appendLog(L("  real IP still in use — waiting for routes to settle"));
                scheduleGeoRetry(attempt);
            }
            return;
        }
        // An address that is neither the exit nor the old one is retried too, but after the last
        // attempt the tunnel is kept and the country marked unverified.
        if (exp4 || exp6) {
            if (!last) {
                scheduleGeoRetry(attempt);
                return;
            }
            appendLog(format(
                L("Exit unverified: saw %s, expected %s/%s — connected with warning").c_str(),
                seenText.value_or("(none)").c_str(), orDash(exp4).c_str(), orDash(exp6).c_str()));
            verificationResult = "mismatch";
            transitionToState(ConnectionState::Connected, std::nullopt);
            if (MainWindowView* window = mainWindow()) window->setCountryUnverified(true);
            return;
        }
        // With no published exit there is nothing to compare, so a retry could not settle it. The
        // first reply connects, and the result records that nothing was verified.
        appendLog(L("Connected (exit IP not published — unverified)"));
        verificationResult = "unverified";
        transitionToState(ConnectionState::Connected, std::nullopt);
        if (MainWindowView* window = mainWindow()) window->setCountryUnverified(false);
    });
    if (!ports_.geo) {
        // A missing geo port takes the same path as a failed request, retries included, and so
        // ends in "no_path".
        finished(std::nullopt, std::nullopt);
        return;
    }
    ports_.geo->fetchGeoWithCompletion(finished);
}

void AppDelegate::scheduleGeoRetry(int attempt) {
    // The number shown is that of the coming attempt counted from 1: after attempt 0 fails, it
    // reads 2.
    setConnectionStatus(format(L("Verifying connection… (%d)").c_str(), attempt + 2));
    // The wait doubles each time: 0.5, 1 and 2 seconds after attempts 0, 1 and 2, or 3.5 seconds
    // of waiting in all.
    const double wait = 0.5 * static_cast<double>(1 << attempt);
    const std::uint64_t run = verificationRun_;
    pendingGeoRetry_ = queue().postAfter(secondsToDuration(wait), guarded([this, attempt, run] {
                                             if (run != verificationRun_) return;
                                             fetchGeoInfoWithRetry(attempt + 1);
                                         }));
}

void AppDelegate::failVerificationReason(const std::string& reason, const std::string& message) {
    appendLog(format(L("verification failed (%s) — restoring routing").c_str(), reason.c_str()));
    // Stays -1 when no start time of the attempt is known.
    long long elapsedMs = -1;
    if (connectAttemptDate) {
        elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(queue().now() -
                                                                          *connectAttemptDate)
                        .count();
    }
    // Reported before the transition, while the state and the server are still those of the failed
    // attempt.
    if (EventReporter* reporter = ports_.eventReporter) {
        reporter->reportFailure(reason, std::string("verify"), currentServer, elapsedMs, false);
    }
    // The helper's coming down report is then taken as requested.
    userInitiatedDisconnect = true;
    if (HelperClient* helper = helperClient()) helper->disconnectWithCompletion([](bool) {});
    // Does not wait for the helper, whose completion is empty; the state and the message change at
    // once.
    transitionToState(ConnectionState::Disconnected, message);
}

std::optional<std::string> AppDelegate::localizedCountryNameForCode(
    const std::optional<std::string>& code) const {
    if (!code) return std::nullopt;
    // The namespace is needed: inside the class the bare name finds this member, which hides the
    // free function. An unset language is passed as an empty string.
    return kova::localizedCountryNameForCode(*code, defaults().string("Language").value_or(""));
}

}  // namespace kova
