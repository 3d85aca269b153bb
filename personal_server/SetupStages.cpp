/*
 * Maps a setup stage number to localized text: one function gives the label for a stage in
 * progress, the other the advice for a stage that failed. The two switches share one numbering, so
 * inserting or moving a stage means changing both together, or the advice would describe a
 * different step from the label.
 */
#include "core/Localization.h"
#include "personal_server/PersonalServerControls.h"

namespace kova {

std::string labelForSetupStage(int stage) {
    switch (stage) {
        case 0:
            return L("Checking prerequisites…");
        case 1:
            return L("Choosing a port…");
        case 2:
            return L("Registering your server…");
        case 3:
            return L("Installing the background service…");
        case 4:
            return L("Applying configuration…");
        case 5:
            return L("Starting the server…");
        case 6:
            return L("Checking it from the outside…");
        case 7:
            return L("Finishing up…");
        // A number outside 0 to 7 gives an empty string, not an error.
        default:
            return {};
    }
}

std::string helpForFailedStage(int stage) {
    switch (stage) {
        case 0:
            return L("Fix the item above and try again.");
        case 1:
            return L(
                "Every port we tried is already in use on this computer. Quit whatever is using "
                "them and try again.");
        case 2:
            return L(
                "We couldn’t reach KOVA to register this server. Check your internet "
                "connection and try again.");
        case 3:
            return L(
                "The background service couldn’t be installed. It needs your password — "
                "try again and approve the prompt.");
        case 4:
            return L(
                "The server couldn’t be prepared on this computer. This is usually temporary — try "
                "again.");
        case 5:
            return L(
                "Everything is in place but the server didn’t start. Try again; if it keeps "
                "failing, restart this computer.");
        // Stages 6 and 7 end here although they have labels, so a caller must be ready for empty
        // advice on a valid stage.
        default:
            return {};
    }
}

}  // namespace kova
