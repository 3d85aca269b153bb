// The split-tunnel lists: the stored mode, the two lists and their resolved routes, the
// curated site maps and the reports of unknown domains. The operations that the
// connection controller and the settings window call.
//
// Threading: main queue only. Name lookups and the parsing of a fetched curated payload
// run on the object's own worker thread, so the main queue does not wait for them;
// their results come back on the main queue. A save is the exception: until it is
// stored, the route list for a connection and the object's destruction wait for it,
// so a connect right after Save uses the saved list and a quit keeps the edit.
// Destroying the object drops other results that have not arrived yet.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/HttpTransport.h"
#include "core/MainQueue.h"
#include "core/SerialWorker.h"
#include "core/UserDefaults.h"
#include "split_tunnel/AddressResolver.h"
#include "split_tunnel/CuratedMaps.h"
#include "split_tunnel/CuratedPayload.h"
#include "split_tunnel/CuratedSitesEndpoints.h"
#include "split_tunnel/EntryResolution.h"

namespace kova {

struct SplitTunnelListsPorts {
    MainQueue& queue;
    UserDefaults& defaults;
    // Must outlive the object; called on its worker thread.
    const AddressResolver& resolver;
    // Without cookies or cache; completions on `queue`.
    HttpTransport& session;
    // Main queue: the API client's current base (last winner, else the first base).
    std::function<std::string()> currentBase;
    // Every configured API base, in order.
    std::vector<std::string> configuredBases;
    // Main queue: the signed-in session's token, nothing when signed out.
    std::function<std::optional<std::string>()> authToken;
};

// The alert that refuses an empty "Only listed" list.
struct SplitTunnelAlert {
    std::string message;
    std::string informativeText;
    std::string button;
};

class SplitTunnelLists {
  public:
    explicit SplitTunnelLists(SplitTunnelListsPorts ports);
    ~SplitTunnelLists();
    SplitTunnelLists(const SplitTunnelLists&) = delete;
    SplitTunnelLists& operator=(const SplitTunnelLists&) = delete;

    // The stored "SplitTunnelMode" (0 when absent): the split mode handed to the helper.
    [[nodiscard]] long long splitTunnelMode() const;
    [[nodiscard]] long long currentSplitMode() const { return splitTunnelMode(); }
    // The routes for the active mode: none in mode 0; the stored resolved list, each
    // once; in mode 2 followed by the backend hosts' routes. Looks up the base hosts'
    // names when they are not literals or curated, so it may wait on the resolver.
    [[nodiscard]] std::vector<std::string> splitTunnelResolvedCIDRs();
    [[nodiscard]] std::vector<std::string> infraIncludeCIDRs();

    // The curated ranges of a host, or nothing.
    [[nodiscard]] std::optional<std::vector<std::string>> curatedCIDRsForHost(
        std::string_view host);
    [[nodiscard]] std::shared_ptr<const CuratedIndex> loadCuratedMap(CuratedList list);
    // Blocking forms, for callers already off the main queue and for tools.
    [[nodiscard]] std::vector<std::string> cidrsForEntry(std::string_view entry);
    [[nodiscard]] std::vector<std::string> resolveEntriesToCIDRs(std::string_view text);

    // Takes a payload's maps (a list with no usable site keeps its cached map) and
    // answers the recommended domains for `mode`, sorted; nothing when there are none
    // or the payload is not an object.
    std::optional<std::vector<std::string>> cacheCuratedPayload(const Json& payload,
                                                                long long mode);
    // Fetches the curated payload and caches it (parsed on the worker). Failures are
    // silent. `done`, when given, runs once afterwards on the main queue.
    void refreshCuratedSitesMap(std::function<void()> done = nullptr);
    // The settings window's fetch: the recommended domains for the stored mode, or an
    // error for a failed fetch or a body that is not JSON.
    void fetchCuratedForWindow(
        std::function<void(Result<std::optional<std::vector<std::string>>>)> completion);
    // Reports a domain unknown to the curated maps, only when it is non-empty and a
    // session token is stored. Fire-and-forget.
    void submitUnknownDomain(const std::string& domain, const std::string& list);

    // Saves the list of `mode` (as the window's controls show it): reports its new
    // unknown domains, resolves it on the worker, then stores the text and the routes
    // and calls `done` with the status line, once both are stored (the window shows
    // progress until then). Saves are stored in the order made. A route list asked
    // for meanwhile waits for the save; destroying the object stores it without
    // calling `done`. Mode 0 saves nothing: false, no call.
    bool commitSplitTunnelEntries(long long mode, std::string text,
                                  std::function<void(const std::string& status)> done);
    // False, after showing the alert, when mode 2 is shown and the text has no host.
    bool validateOnlyModeNotEmpty(long long mode, std::string_view text,
                                  const std::function<void(const SplitTunnelAlert&)>& showAlert);
    // The check the window runs before a save: false, after showing an alert that names
    // the line, for an address whose "/" is not followed by a usable prefix length (the
    // helper would have to leave that route out); then validateOnlyModeNotEmpty.
    bool validateSplitTunnelEntries(long long mode, std::string_view text,
                                    const std::function<void(const SplitTunnelAlert&)>& showAlert);

  private:
    struct ParsedPayload;
    struct PendingSave;
    // Stores the saves whose routes have come, in order; with `wait`, waits for
    // those still resolving too. `notify`: call their completions.
    void settleSaves(bool wait, bool notify);
    void fetchAndCache(
        CuratedFetchStyle style,
        std::function<void(Result<std::optional<std::vector<std::string>>>)> completion);
    std::shared_ptr<ParsedPayload> parsePayload(const Json& payload) const;
    std::optional<std::vector<std::string>> adoptPayload(const ParsedPayload& parsed,
                                                         long long mode);

    SplitTunnelListsPorts ports_;
    CuratedMaps curated_;
    CuratedSitesEndpoints endpoints_;
    EntryResolver resolver_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::deque<std::shared_ptr<PendingSave>> pendingSaves_;
    // Last: its thread ends before anything it uses goes away.
    SerialWorker worker_;
};

}  // namespace kova
