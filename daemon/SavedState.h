// "state.plist": what the controller resumes after a restart of the daemon or the
// machine. The name and keys are kept; the content is a JSON object ("configured"
// boolean, "shouldRun", "port" and "lanAccess" integers, "ownerCN" string).
#pragma once

#include <optional>
#include <string>

namespace kova::daemon {

struct SavedState {
    bool configured = false;
    bool shouldRun = false;
    long long port = 0;
    std::optional<long long> lanAccess;  // absent in a file without the key
    std::string ownerCN;
};

[[nodiscard]] std::optional<std::string> savedStateText(const SavedState& state);

// Nothing when the file is missing. A file that is not such an object is renamed to
// "<path>.corrupt" (kept for a look, never read again) and also reads as nothing.
[[nodiscard]] std::optional<SavedState> readSavedState(const std::string& path);

}  // namespace kova::daemon
