// A service installer answered from a script: each install takes the next
// scripted result (success when the script is empty); removals answer with
// `removalResult`. Completes at once, on the calling thread.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ServiceInstaller.h"

namespace kova::test {

class FakeServiceInstaller final : public ServiceInstaller {
  public:
    void installService(const std::string& label, Completion completion) override {
        installs.push_back(label);
        std::optional<Error> result;
        if (!installResults.empty()) {
            result = installResults.front();
            installResults.pop_front();
        }
        if (!result && onInstalled) onInstalled();
        completion(result);
    }
    void removeStaleRegistration(const std::string& label, Completion completion) override {
        removals.push_back(label);
        completion(removalResult);
    }

    std::deque<std::optional<Error>> installResults;
    std::optional<Error> removalResult;
    // Runs after each successful install, e.g. to put a new helper in place.
    std::function<void()> onInstalled;
    std::vector<std::string> installs;
    std::vector<std::string> removals;
};

}  // namespace kova::test
