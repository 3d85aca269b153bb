/*
 * Stands in for the personal server by noting what was asked and holding the callbacks. An
 * operation pushes its name to `calls` and stores its arguments, but leaves the state fields
 * alone, so the caller sets those, answers the stored callback and calls announce() itself.
 */
#include "ui/PersonalServerDemo.h"

#include <algorithm>

namespace kova {

void PersonalServerDemoAgent::announce() {
    // Copied: an observer may remove itself (or others) while being told.
    const auto observers = observers_;
    // Walks the copy in id order, which is order of registration. The lookup in the live map skips
    // an observer removed by an earlier one in this round; one added meanwhile waits for the next
    // announce().
    for (const auto& [observerId, observer] : observers) {
        if (observers_.count(observerId)) observer();
    }
}

int PersonalServerDemoAgent::count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// A missing key or a value that isn't a boolean counts as not configured.
bool PersonalServerDemoAgent::configured() const {
    const auto it = info.find("configured");
    return it != info.end() && it->is_boolean() && it->get<bool>();
}

long PersonalServerDemoAgent::connectedClients() const {
    const auto it = info.find("clients");
    return it != info.end() && it->is_number_integer() ? it->get<long>() : 0;
}

void PersonalServerDemoAgent::setUpWithProgress(SetupProgress onProgress,
                                                SetupCompletion completion) {
    calls.push_back("setUpWithProgress");
    progress = std::move(onProgress);
    setupCompletion = std::move(completion);
}

// Shares `progress` and `setupCompletion` with setUpWithProgress, so the later call replaces
// callbacks the earlier one left; `calls` tells which operation they belong to.
void PersonalServerDemoAgent::retryReachabilityWithProgress(SetupProgress onProgress,
                                                            SetupCompletion completion) {
    calls.push_back("retryReachabilityWithProgress");
    progress = std::move(onProgress);
    setupCompletion = std::move(completion);
}

void PersonalServerDemoAgent::startWithCompletion(StartCompletion completion) {
    calls.push_back("startWithCompletion");
    startCompletion = std::move(completion);
}

void PersonalServerDemoAgent::stopWithCompletion(OkCompletion completion) {
    calls.push_back("stopWithCompletion");
    stopCompletion = std::move(completion);
}

void PersonalServerDemoAgent::removeWithCompletion(OkCompletion completion) {
    calls.push_back("removeWithCompletion");
    removeCompletion = std::move(completion);
}

// The wish goes to `lanAsked`; `lan`, which lanAccess() returns, keeps its value until the caller
// changes it.
void PersonalServerDemoAgent::setLANAccess(LanAccessMode mode, OkCompletion completion) {
    calls.push_back("setLANAccess");
    lanAsked = mode;
    lanCompletion = std::move(completion);
}

void PersonalServerDemoAgent::setServerName(const std::string& newName) {
    calls.push_back("setServerName");
    namesSet.push_back(newName);
}

void PersonalServerDemoAgent::setPreferredPort(long newPort) {
    calls.push_back("setPreferredPort");
    portsSet.push_back(newPort);
}

// Ids start at 1 and aren't reused after a removal, so an old id can't remove a newer observer.
std::uint64_t PersonalServerDemoAgent::addChangeObserver(ChangeObserver observer) {
    const std::uint64_t observerId = nextObserver_++;
    observers_[observerId] = std::move(observer);
    return observerId;
}

}  // namespace kova
