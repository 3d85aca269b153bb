/*
 * Writes prefixed, escaped log lines and counts, instead of writing, those that follow one of
 * their kind too closely.
 */
#include "ipc/ServerLog.h"

#include "core/LogText.h"

namespace kova::ipc {

namespace {
constexpr auto kInterval = std::chrono::seconds(1);
}  // namespace

void ServerLog::write(const std::string& line) {
    log_.write(escapeControlCharacters(prefix_ + line));
}

void ServerLog::throttled(const std::string& kind, const std::string& line) {
    const SteadyTime now = clock_.now();
    Throttle& t = throttles_[kind];
    if (t.lastLogged && now - *t.lastLogged < kInterval) {
        ++t.suppressed;
        return;
    }
    std::string text = line;
    // Lines at 0, 0.3 and 0.9 s write one and count two; the next at 1.2 s reports "2 more".
    if (t.suppressed > 0) {
        text += " (" + std::to_string(t.suppressed) + " more since the last such line)";
    }
    t.lastLogged = now;
    t.suppressed = 0;
    write(text);
}

}  // namespace kova::ipc
