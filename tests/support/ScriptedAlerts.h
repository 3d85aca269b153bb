// Alerts answered from a script: each shown alert takes the next scripted response
// (the first button when the script is empty) and is recorded.
#pragma once

#include <deque>
#include <vector>

#include "app/AlertPresenter.h"

namespace kova::test {

class ScriptedAlerts final : public AlertPresenter {
  public:
    AlertResponse runModalInFront(const AlertSpec& alert) override {
        shown.push_back(alert);
        if (script.empty()) return {};
        AlertResponse r = script.front();
        script.pop_front();
        return r;
    }
    // Queues a press of the button with that index.
    void pressNext(int button) { script.push_back(AlertResponse{button, false, {}}); }

    std::deque<AlertResponse> script;
    std::vector<AlertSpec> shown;
};

}  // namespace kova::test
