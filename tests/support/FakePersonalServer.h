// A personal server that hosts when told to and stops on request; the stop completes
// at once or when the test says so.
#pragma once

#include <functional>
#include <vector>

#include "app/PersonalServerHosting.h"

namespace kova::test {

class FakePersonalServer final : public PersonalServerHosting {
  public:
    bool isHosting() const override { return hosting; }
    void stopHostingWithCompletion(std::function<void()> completion) override {
        ++stopRequests;
        if (holdStops) {
            heldStops.push_back(std::move(completion));
            return;
        }
        hosting = false;
        completion();
    }
    void refreshStatus() override { ++refreshes; }

    // Completes the held stop requests.
    void finishStops() {
        hosting = false;
        auto held = std::move(heldStops);
        heldStops.clear();
        for (auto& completion : held) completion();
    }

    bool hosting = false;
    bool holdStops = false;
    int stopRequests = 0;
    int refreshes = 0;
    std::vector<std::function<void()>> heldStops;
};

}  // namespace kova::test
