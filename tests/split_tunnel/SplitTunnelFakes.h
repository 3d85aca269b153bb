// Fakes for the split-tunnel tests: a scripted resolver (never the system one), fixed
// interface lists and a fixed router.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/NetworkInterfaces.h"
#include "split_tunnel/AddressResolver.h"

namespace kova::test {

// Stands in for the resolver, interface list and default router with answers a test sets
// beforehand. To catch a lookup in progress, a test calls hold(), starts the lookup on another
// thread, waits in waitUntilLookupStarted() and then calls release(). One mutex guards the
// resolver's answers, recorded calls and held flag, and one condition variable signals both a new
// call and a release.
class FakeAddressResolver final : public AddressResolver {
  public:
    // Answers for one name and family; nothing makes that lookup fail. Names not
    // scripted fail for both families.
    void script(const std::string& host, int family,
                std::optional<std::vector<std::string>> answers) {
        std::lock_guard lock(mutex_);
        answers_[{host, family}] = std::move(answers);
    }
    // Lookups wait until release() while held.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        // Both kinds of waiter share this condition variable, so all are woken and each checks its
        // own predicate.
        changed_.notify_all();
    }
    // Returns false after ten seconds instead of hanging the test. Calls are not cleared, so once
    // one lookup has started it returns true at once.
    bool waitUntilLookupStarted() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return !calls_.empty(); });
    }

    std::optional<std::vector<ResolvedAddress>> lookup(const std::string& host,
                                                       int family) const override {
        std::unique_lock lock(mutex_);
        // Recorded before the wait below, so a held lookup already counts as started.
        calls_.emplace_back(host, family);
        changed_.notify_all();
        // Waiting gives up the mutex, which lets release() get in.
        changed_.wait(lock, [this] { return !held_; });
        auto it = answers_.find({host, family});
        // An unscripted name and a scripted nullopt both fail, while a scripted empty list
        // succeeds with no addresses.
        if (it == answers_.end() || !it->second) return std::nullopt;
        std::vector<ResolvedAddress> out;
        // Each scripted text must parse as an address, because the result is dereferenced
        // directly.
        for (const auto& text : *it->second) out.push_back(*ResolvedAddress::fromText(text));
        return out;
    }

    std::vector<std::pair<std::string, int>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::pair<std::string, int>, std::optional<std::vector<std::string>>> answers_;
    mutable std::vector<std::pair<std::string, int>> calls_;
    bool held_ = false;
};

class FixedInterfaces final : public NetworkInterfaces {
  public:
    // Empty until a test sets it, which reads as a failed enumeration.
    std::optional<std::vector<InterfaceAddress>> list;
    std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override {
        return list;
    }
};

class FixedRouter final : public DefaultRouter {
  public:
    std::optional<std::string> router;
    mutable int asked = 0;
    std::optional<std::string> defaultIpv4Router() const override {
        ++asked;
        return router;
    }
};

}  // namespace kova::test
