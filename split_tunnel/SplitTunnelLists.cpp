/*
 * Keeps the split-tunnel state on the main queue and gives slow work to one worker thread. A save
 * is queued, resolved on the worker and stored by settleSaves back on the main queue; asking for
 * the routes or destroying the object settles the queue first, waiting if it must. A fetched
 * curated payload goes to the worker for parsing and returns to the main queue, where its maps
 * replace the cached ones. Results that return to the main queue test alive_ first, so they do
 * nothing once the object is gone.
 */
#include "split_tunnel/SplitTunnelLists.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "core/Localization.h"
#include "split_tunnel/EntryText.h"
#include "split_tunnel/SplitModeKeys.h"

namespace kova {

// A payload taken apart on the worker: the stored maps and their lookup indexes.
struct SplitTunnelLists::ParsedPayload {
    CuratedPayloadLists lists;
    // Null when that list's map is empty, which tells adoptPayload to leave the cached map alone.
    std::shared_ptr<const CuratedIndex> bypassIndex;
    std::shared_ptr<const CuratedIndex> onlyIndex;
};

// ports_ is declared first and so is filled first. The other members must be built from it, since
// the parameter has been moved from.
SplitTunnelLists::SplitTunnelLists(SplitTunnelListsPorts ports)
    : ports_(std::move(ports)),
      curated_(ports_.defaults),
      endpoints_(ports_.session, ports_.currentBase),
      resolver_(ports_.resolver) {}

// A save from the main queue to the worker and back. The routes are written by
// the worker; the rest is the main queue's.
struct SplitTunnelLists::PendingSave {
    long long mode = 0;
    std::string text;
    std::function<void(const std::string& status)> done;
    // Guards routes alone; the other fields are set before the worker gets the task.
    std::mutex mutex;
    std::condition_variable resolved;
    // Empty until the worker is done. A present but empty vector is a finished save that gave no
    // routes.
    std::optional<std::vector<std::string>> routes;
};

SplitTunnelLists::~SplitTunnelLists() {
    // Must run while worker_ is still alive: the worker's own destruction drops waiting tasks, and
    // their saves would be lost with them.
    settleSaves(true, false);
}

void SplitTunnelLists::settleSaves(bool wait, bool notify) {
    while (!pendingSaves_.empty()) {
        const std::shared_ptr<PendingSave> save = pendingSaves_.front();
        std::vector<std::string> routes;
        {
            std::unique_lock lock(save->mutex);
            // Stops at the first unresolved save even if later ones are ready, because storing
            // those first would let the older text overwrite the newer.
            if (!save->routes && !wait) return;
            // The condition is tested before sleeping, so a notification sent earlier is not
            // missed.
            save->resolved.wait(lock, [&] { return save->routes.has_value(); });
            routes = std::move(*save->routes);
        }
        // Removed before done runs, so a completion that calls back into this object does not meet
        // the same save again. The local pointer keeps it alive.
        pendingSaves_.pop_front();
        ports_.defaults.set(textKeyForMode(save->mode), save->text);
        ports_.defaults.set(resolvedKeyForMode(save->mode), Json(routes));
        if (notify && save->done) save->done(L("Changes will take effect on next connect"));
    }
}

long long SplitTunnelLists::splitTunnelMode() const {
    return kova::currentSplitMode(ports_.defaults);
}

std::vector<std::string> SplitTunnelLists::splitTunnelResolvedCIDRs() {
    // The last save is what a connection uses, even when it is still resolving.
    settleSaves(true, true);
    const long long mode = splitTunnelMode();
    if (mode == kSplitModeOff) return {};
    std::vector<std::string> routes;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& cidr) {
        if (seen.insert(cidr).second) routes.push_back(cidr);
    };
    // A stored value that is not an array counts as no routes, and an element that is not a string
    // is skipped.
    if (auto stored = ports_.defaults.object(resolvedKeyForMode(mode));
        stored && stored->is_array()) {
        for (const Json& element : *stored) {
            if (element.is_string()) add(element.get<std::string>());
        }
    }
    // In this mode only listed routes use the tunnel, so the backend hosts have to be added to go
    // through it.
    if (mode == kSplitModeOnly) {
        for (const auto& cidr : infraIncludeCIDRs()) add(cidr);
    }
    return routes;
}

std::vector<std::string> SplitTunnelLists::infraIncludeCIDRs() {
    return resolver_.infraIncludeCIDRs(ports_.configuredBases, curated_.snapshot());
}

std::optional<std::vector<std::string>> SplitTunnelLists::curatedCIDRsForHost(
    std::string_view host) {
    const auto* ranges = kova::curatedCIDRsForHost(curated_.snapshot(), host);
    if (ranges == nullptr) return std::nullopt;
    return *ranges;
}

std::shared_ptr<const CuratedIndex> SplitTunnelLists::loadCuratedMap(CuratedList list) {
    return curated_.loadCuratedMap(list);
}

std::vector<std::string> SplitTunnelLists::cidrsForEntry(std::string_view entry) {
    return resolver_.cidrsForEntry(trimEntryLine(entry), curated_.snapshot());
}

std::vector<std::string> SplitTunnelLists::resolveEntriesToCIDRs(std::string_view text) {
    return resolver_.resolveEntriesToCIDRs(text, curated_.snapshot());
}

std::shared_ptr<SplitTunnelLists::ParsedPayload> SplitTunnelLists::parsePayload(
    const Json& payload) const {
    // For a fetch this runs on the worker, so it works from its argument alone and touches no
    // member that the main queue may change.
    auto lists = curatedListsFromPayload(payload);
    if (!lists) return nullptr;
    auto parsed = std::make_shared<ParsedPayload>();
    parsed->lists = std::move(*lists);
    if (!parsed->lists.bypassMap.empty()) {
        parsed->bypassIndex =
            std::make_shared<const CuratedIndex>(curatedIndexFromMap(parsed->lists.bypassMap));
    }
    if (!parsed->lists.onlyMap.empty()) {
        parsed->onlyIndex =
            std::make_shared<const CuratedIndex>(curatedIndexFromMap(parsed->lists.onlyMap));
    }
    return parsed;
}

std::optional<std::vector<std::string>> SplitTunnelLists::adoptPayload(const ParsedPayload& parsed,
                                                                       long long mode) {
    // A list without usable sites keeps its cached map.
    if (parsed.bypassIndex) {
        // The map in use and the stored one are replaced in the same step, so they do not drift
        // apart.
        curated_.replace(CuratedList::Bypass, parsed.bypassIndex);
        ports_.defaults.set(curatedMapKey(CuratedList::Bypass), parsed.lists.bypassMap);
    }
    if (parsed.onlyIndex) {
        curated_.replace(CuratedList::Only, parsed.onlyIndex);
        ports_.defaults.set(curatedMapKey(CuratedList::Only), parsed.lists.onlyMap);
    }
    return recommendedForMode(parsed.lists, mode);
}

std::optional<std::vector<std::string>> SplitTunnelLists::cacheCuratedPayload(const Json& payload,
                                                                              long long mode) {
    auto parsed = parsePayload(payload);
    if (!parsed) return std::nullopt;
    return adoptPayload(*parsed, mode);
}

void SplitTunnelLists::refreshCuratedSitesMap(std::function<void()> done) {
    // The result is ignored, so done runs after a failed fetch too, but not once the object has
    // been destroyed.
    fetchAndCache(CuratedFetchStyle::Plain,
                  [done = std::move(done)](Result<std::optional<std::vector<std::string>>>) {
                      if (done) done();
                  });
}

void SplitTunnelLists::fetchCuratedForWindow(
    std::function<void(Result<std::optional<std::vector<std::string>>>)> completion) {
    fetchAndCache(CuratedFetchStyle::Window, std::move(completion));
}

void SplitTunnelLists::fetchAndCache(
    CuratedFetchStyle style,
    std::function<void(Result<std::optional<std::vector<std::string>>>)> completion) {
    using Answer = Result<std::optional<std::vector<std::string>>>;
    // Expires with alive_. Testing it on the main queue is reliable because the object is
    // destroyed there as well.
    std::weak_ptr<int> alive = alive_;
    endpoints_.fetchCurated(
        style, [this, alive, completion = std::move(completion)](Result<std::string> body) mutable {
            if (alive.expired()) return;
            if (!body) return completion(Answer(body.error()));
            // The task can use this without a test: worker_ joins its thread before the other
            // members go away.
            worker_.post([this, alive, text = std::move(body.value()),
                          completion = std::move(completion)]() mutable {
                auto json = parseJson(text);
                // Null covers both text that is not JSON and a payload that parsePayload refuses;
                // both end in the same error.
                auto parsed = json ? parsePayload(*json) : nullptr;
                ports_.queue.post(
                    [this, alive, parsed = std::move(parsed), completion = std::move(completion)] {
                        if (alive.expired()) return;
                        if (!parsed) {
                            return completion(Answer(Error{kCuratedSitesErrorDomain, 0,
                                                           "curated list is not readable"}));
                        }
                        // The mode is read when the answer arrives, so a switch made during the
                        // fetch is respected.
                        completion(Answer(adoptPayload(*parsed, splitTunnelMode())));
                    });
            });
        });
}

void SplitTunnelLists::submitUnknownDomain(const std::string& domain, const std::string& list) {
    if (domain.empty()) return;
    // An unset authToken port counts as signed out.
    const auto token = ports_.authToken ? ports_.authToken() : std::nullopt;
    if (!token || token->empty()) return;
    endpoints_.submitDomain(domain, list, *token);
}

bool SplitTunnelLists::commitSplitTunnelEntries(
    long long mode, std::string text, std::function<void(const std::string& status)> done) {
    if (mode == kSplitModeOff) return false;
    const std::string previous = ports_.defaults.string(textKeyForMode(mode)).value_or("");
    const auto previousHosts = hostsInText(previous);
    // One snapshot serves both the reports and the worker, so a curated refresh in between cannot
    // make them disagree.
    const CuratedSnapshot curated = curated_.snapshot();

    // New unknown domains, in the order they appear.
    std::unordered_set<std::string> reported;
    forEachEntryLine(text, [&](std::string_view line) {
        auto host = hostFromEntryLine(line);
        if (!host || previousHosts.contains(*host) || reported.contains(*host)) return;
        if (isLiteralIPHost(*host) || kova::curatedCIDRsForHost(curated, *host)) return;
        reported.insert(*host);
        submitUnknownDomain(*host, listParamForMode(mode));
    });

    auto save = std::make_shared<PendingSave>();
    save->mode = mode;
    // Moved only now, since the loop above reads views into text.
    save->text = std::move(text);
    save->done = std::move(done);
    // Queued before the task is posted. The worker runs tasks in order, so saves resolve in the
    // order they stand here.
    pendingSaves_.push_back(save);
    std::weak_ptr<int> alive = alive_;
    // The worker reads the text only; the main queue does not change it meanwhile.
    worker_.post([this, alive, curated, save] {
        // Resolved outside the lock, so a settleSaves call that does not wait is not held up by
        // name lookups.
        auto routes = resolver_.resolveEntriesToCIDRs(save->text, curated);
        {
            std::lock_guard lock(save->mutex);
            save->routes = std::move(routes);
        }
        save->resolved.notify_all();
        // A route request may have stored this save by then; settleSaves finds it gone and has
        // nothing to do for it.
        ports_.queue.post([this, alive] {
            if (!alive.expired()) settleSaves(false, true);
        });
    });
    return true;
}

bool SplitTunnelLists::validateOnlyModeNotEmpty(
    long long mode, std::string_view text,
    const std::function<void(const SplitTunnelAlert&)>& showAlert) {
    // One host is enough to pass. Without a showAlert callback the answer is the same, just
    // silent.
    if (mode != kSplitModeOnly || !hostsInText(text).empty()) return true;
    if (showAlert) {
        showAlert(SplitTunnelAlert{
            L("Add at least one site"),
            L("In “Only listed” mode the list can’t be empty — otherwise no traffic would use "
              "the VPN. Add a site, or switch to another mode."),
            L("OK")});
    }
    return false;
}

bool SplitTunnelLists::validateSplitTunnelEntries(
    long long mode, std::string_view text,
    const std::function<void(const SplitTunnelAlert&)>& showAlert) {
    // Mode 0 passes unchecked because commitSplitTunnelEntries saves nothing for it.
    if (mode == kSplitModeOff) return true;
    // Checked before the empty-list test, so a malformed line is named even when the list has no
    // host.
    if (const auto bad = firstUnusableEntry(text)) {
        if (showAlert) {
            showAlert(SplitTunnelAlert{
                format(L("Check line %d of the list").c_str(), bad->line),
                format(L("“%s” can’t be routed: after an address, “/” must be followed by a "
                         "prefix length only — from 0 to 32 for IPv4, from 0 to 128 for IPv6.")
                           .c_str(),
                       bad->entry.c_str()),
                L("OK")});
        }
        return false;
    }
    return validateOnlyModeNotEmpty(mode, text, showAlert);
}

}  // namespace kova
