/*
 * Renders the personal-server window once for each scene in a fixed table and returns the pictures
 * in table order. A scene may prepare the demo agent and host before the window opens, and may
 * then press buttons or answer callbacks on the open window. Each one gets fresh objects, so no
 * state carries over to the next.
 */
#include "ui/PersonalServerPictures.h"

#include <QApplication>
#include <functional>

#include "app/AlertPresenter.h"
#include "ui/PersonalServerDemo.h"
#include "ui/PersonalServerWindowController.h"

namespace kova {

namespace {

// Answers each modal alert at once with a default response, so no scene can stop and wait for a
// user.
class NoAlerts final : public AlertPresenter {
  public:
    AlertResponse runModalInFront(const AlertSpec&) override { return {}; }
};

// Either function may be empty, given as nullptr in the table, and is then skipped.
struct Scene {
    const char* name;
    // Sets the state before the window opens.
    std::function<void(PersonalServerDemoAgent&, PersonalServerDemoHost&)> state;
    // Acts on the open window.
    std::function<void(PersonalServerWindowController&, PersonalServerDemoAgent&)> act;
};

void configuredServer(PersonalServerDemoAgent& agent) {
    agent.setConfigured(true);
    agent.name = "Anna’s Mac mini";
    agent.id = 101;
    agent.udpPort = 1984;
    agent.lan = LanAccessMode::Owner;
}

// Builds on configuredServer and leaves `reachable` alone, so a scene can choose reachable or
// unreachable before or after calling it.
void runningServer(PersonalServerDemoAgent& agent) {
    configuredServer(agent);
    agent.host = toInt(HostState::Running);
    agent.isRunning = true;
    agent.info["clients"] = 1;
    agent.info["port"] = 1984;
    agent.publishedAddress = "203.0.113.10";
    agent.exitAddress = "203.0.113.10";
}

// The tap has to come first: `progress` is filled only when the window asks the agent for a setup
// or a retry. Stage 3 then fills four of the eight parts of the bar.
void startSetup(PersonalServerWindowController& window, PersonalServerDemoAgent& agent) {
    window.setUpTapped();
    agent.progress(3, labelForSetupStage(3));
}

}  // namespace

std::vector<PersonalServerPicture> personalServerPictures(MainQueue& queue) {
    const Scene scenes[] = {
        {"personal-server-01-setup", nullptr, nullptr},
        {"personal-server-02-setup-progress", nullptr, startSetup},
        {"personal-server-03-setup-failed", nullptr,
         [](PersonalServerWindowController& window, PersonalServerDemoAgent& agent) {
             startSetup(window, agent);
             // Stage 3 isn't kReachabilityStage, so this shows the red "Setup failed" face with
             // the error text.
             agent.setupCompletion(false, 3, "The administrator password prompt was dismissed.");
         }},
        {"personal-server-04-setup-warning",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost&) { agent.verifyFails = 1; },
         [](PersonalServerWindowController& window, PersonalServerDemoAgent& agent) {
             startSetup(window, agent);
             agent.progress(6, labelForSetupStage(6));
             // Failing at stage 6 gives the orange warning with seven eighths filled. With
             // `verifyFails` at 1, the provider hint stays out.
             agent.setupCompletion(false, 6, "Not reachable from the internet");
         }},
        {"personal-server-05-setup-one-more-step", nullptr,
         [](PersonalServerWindowController& window, PersonalServerDemoAgent& agent) {
             startSetup(window, agent);
             // The fields are set before the completion is called, so a redraw it causes already
             // finds them. Manual forwarding with reachability 2 yields the "one more step"
             // result.
             agent.manualPortForward = true;
             agent.reachable = 2;
             runningServer(agent);
             agent.setupCompletion(true, kSetupStageFinished, std::nullopt);
         }},
        {"personal-server-06-busy",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost&) {
             configuredServer(agent);
             // Busy outranks configured in derivedState, so the stopped screen doesn't appear.
             agent.isBusy = true;
             agent.busyText = "Starting your server…";
         },
         nullptr},
        {"personal-server-07-stopped",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost&) { configuredServer(agent); },
         nullptr},
        {"personal-server-08-running-with-a-client",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost&) {
             runningServer(agent);
             agent.reachable = 1;
         },
         nullptr},
        {"personal-server-09-unreachable-change-port",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost&) {
             runningServer(agent);
             agent.reachable = 2;
             // Two failures are enough for the provider hint below the port rule.
             agent.verifyFails = 2;
         },
         nullptr},
        {"personal-server-10-provider-shared-address",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost&) {
             configuredServer(agent);
             agent.reachable = 2;
             // Switches the unreachable text to the provider's explanation, which has no port rule
             // and no port link.
             agent.carrierNAT = true;
         },
         nullptr},
        {"personal-server-11-error",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost&) {
             configuredServer(agent);
             agent.host = toInt(HostState::Failed);
             agent.info["lastError"] = "OpenVPN exited right after it started (status 1).";
         },
         nullptr},
        {"personal-server-12-conflict",
         [](PersonalServerDemoAgent& agent, PersonalServerDemoHost& host) {
             configuredServer(agent);
             // Shows the conflict only because the server isn't busy, running or failed; those
             // come earlier in derivedState.
             host.state = ConnectionState::Connected;
         },
         nullptr},
    };
    std::vector<PersonalServerPicture> pictures;
    for (const Scene& scene : scenes) {
        // Declared before the window so that they are destroyed after it; the window works with
        // them until its end.
        PersonalServerDemoAgent agent;
        PersonalServerDemoHost host;
        NoAlerts alerts;
        if (scene.state) scene.state(agent, host);
        PersonalServerWindowController window(agent, host, queue, alerts);
        window.show();
        if (scene.act) scene.act(window, agent);
        // Handles events already posted, such as pending layout and style work, before the picture
        // is taken.
        QApplication::processEvents();
        pictures.push_back({scene.name, window.grab()});
        window.close();
    }
    return pictures;
}

}  // namespace kova
