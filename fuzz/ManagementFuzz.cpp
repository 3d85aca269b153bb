// What OpenVPN's management interface sends, read as the session reads it (in
// pieces cut wherever a read ends), through the tunnel state tracking to the state
// reports pushed to the application. The first byte seeds the cuts, the second says
// whether the user disconnects half-way; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "helper/ManagementProtocol.h"
#include "helper/TunnelTracker.h"
#include "ipc/Frame.h"
#include "ipc/HelperProtocol.h"
#include "ipc/Message.h"

namespace {

using namespace kova::helper;

// The fields of an event, in one text, to compare two readings.
std::string describe(const MgmtEvent& event) {
    std::string out = std::to_string(event.index()) + "|";
    if (const auto* s = std::get_if<MgmtState>(&event)) {
        out += s->name + "|" + s->detail + "|" + s->remoteAddress;
    } else if (const auto* b = std::get_if<MgmtByteCount>(&event)) {
        out += std::to_string(b->received) + "|" + std::to_string(b->sent);
    } else if (const auto* l = std::get_if<MgmtLog>(&event)) {
        out += l->text;
    } else if (const auto* f = std::get_if<MgmtFatal>(&event)) {
        out += f->text;
    } else if (const auto* p = std::get_if<MgmtPasswordRequest>(&event)) {
        out += p->what + (p->failed ? "|failed" : "");
    } else if (const auto* o = std::get_if<MgmtOther>(&event)) {
        out += o->line;
    }
    return out;
}

// A quoted management argument: one token to OpenVPN, giving back the text
// without its line breaks.
void checkQuoted(std::string_view text) {
    const std::string quoted = quoteManagementArgument(text);
    KOVA_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        const char c = quoted[i];
        KOVA_FUZZ_CHECK(c != '\r' && c != '\n');
        KOVA_FUZZ_CHECK(c != '"');  // every quote inside is escaped (and skipped below)
        if (c == '\\') {
            KOVA_FUZZ_CHECK(i + 2 < quoted.size());
            ++i;
        }
        unquoted.push_back(quoted[i]);
    }
    std::string expected;
    for (char c : text) {
        if (c != '\r' && c != '\n') expected.push_back(c);
    }
    KOVA_FUZZ_CHECK(unquoted == expected);
}

// A report as the application receives it: pushed in a frame, read back, decoded.
void checkReportTravels(const kova::HelperStateReport& report) {
    const auto frame = kova::ipc::encodeMessage(
        kova::ipc::Push{std::string(kova::kOpVpnStateDidChange), kova::encodeStateReport(report)});
    KOVA_FUZZ_CHECK(frame.has_value());
    kova::ipc::FrameReader reader;
    reader.feed(frame->data(), frame->size());
    std::string body;
    KOVA_FUZZ_CHECK(reader.next(body) == kova::ipc::FrameReader::Status::Frame);
    auto message = kova::ipc::parseMessage(body);
    KOVA_FUZZ_CHECK(message.ok());
    const auto* push = std::get_if<kova::ipc::Push>(&message.value());
    KOVA_FUZZ_CHECK(push != nullptr);
    auto decoded = kova::decodeStateReport(push->arguments);
    KOVA_FUZZ_CHECK(decoded.ok());
    KOVA_FUZZ_CHECK(decoded.value().state == report.state);
    KOVA_FUZZ_CHECK(decoded.value().info == report.info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint32_t seed = data[0] * 2654435761u + 1;
    const bool disconnectHalfWay = (data[1] & 1) != 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Whole lines, read in one piece.
    std::vector<std::string> whole;
    ManagementLineReader once;
    once.append(stream, [&](std::string_view line) {
        whole.push_back(describe(parseManagementLine(line)));
    });

    // The same stream cut at pseudo-random points.
    std::vector<MgmtEvent> events;
    ManagementLineReader pieces;
    for (std::size_t at = 0; at < stream.size();) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const std::size_t n = std::min<std::size_t>(1 + seed % 97, stream.size() - at);
        pieces.append(stream.substr(at, n),
                      [&](std::string_view line) { events.push_back(parseManagementLine(line)); });
        at += n;
    }
    KOVA_FUZZ_CHECK(events.size() == whole.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        KOVA_FUZZ_CHECK(describe(events[i]) == whole[i]);

    TunnelTracker tracker("0.0.0.0/1 via VPN\n128.0.0.0/1 via VPN");
    std::vector<kova::HelperStateReport> reports;
    auto take = [&](TunnelTracker::Step step) {
        for (auto& r : step.reports) reports.push_back(std::move(r));
    };
    take(tracker.started());
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (disconnectHalfWay && i == events.size() / 2) take(tracker.disconnectRequested());
        take(tracker.onEvent(events[i]));
        if (const auto* l = std::get_if<MgmtLog>(&events[i])) checkQuoted(l->text);
        if (const auto* f = std::get_if<MgmtFatal>(&events[i])) checkQuoted(f->text);
        if (const auto* p = std::get_if<MgmtPasswordRequest>(&events[i])) checkQuoted(p->what);
    }
    take(tracker.openVpnExited("exit status 1"));

    // Connecting first, up at most once, then exactly one down report, last.
    KOVA_FUZZ_CHECK(reports.size() >= 2 && reports.front().state == kStateConnecting);
    const int down = reports.back().state;
    KOVA_FUZZ_CHECK(down == kStateDown || down == kStateFailed);
    KOVA_FUZZ_CHECK(reports.size() <= 3);
    if (reports.size() == 3) KOVA_FUZZ_CHECK(reports[1].state == kStateUp);
    if (down == kStateDown) KOVA_FUZZ_CHECK(disconnectHalfWay);
    KOVA_FUZZ_CHECK(tracker.finished());
    for (const auto& report : reports) checkReportTravels(report);
    return 0;
}
