/*
 * Builds one JSON object per discovery or connection event and hands it to the sink. The report
 * methods choose a details text and their own keys, most let addServerInfo append the server's
 * fields, and all finish in sendType, which alone decides whether anything goes out. That decision
 * rests on two shared flags: one follows the directory, the other starts off, so nothing is sent
 * before setTestMode(true). The trace id stays fixed while the sequence number grows, which puts
 * one run's events in order.
 */
#include "discovery/EventReporter.h"

#include <random>

#include "core/Localization.h"

namespace kova {

EventReporter::EventReporter(EventSink& sink, SystemLog& log)
    : EventReporter(sink, log, makeTraceId()) {}

EventReporter::EventReporter(EventSink& sink, SystemLog& log, std::string traceId)
    : sink_(sink), log_(log), traceId_(std::move(traceId)) {
    // Uses the member, since the parameter has already been moved from.
    log_.write("[Events] trace " + traceId_ + " (this app run)");
}

std::string EventReporter::makeTraceId() {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::random_device random;
    std::string id = "T";
    // Four bits pick each digit, so the 16-character id carries 60 random bits.
    for (int i = 0; i < 15; ++i) id += kHex[random() & 0xF];
    return id;
}

void EventReporter::updateFromDirectory(const Json& directory) {
    const Json* flag = jsonMember(directory, "diagnostics");
    // Starting from true means a directory without the flag turns reporting back on after an
    // earlier one disabled it.
    bool enabled = true;
    if (flag && flag->is_number()) enabled = flag->get<double>() != 0;
    if (flag && flag->is_boolean()) enabled = flag->get<bool>();
    if (enabled == enabled_) return;
    enabled_ = enabled;
    log_.write(std::string("[Events] diagnostics ") + (enabled ? "enabled" : "disabled") +
               " by server");
}

void EventReporter::sendType(const std::string& type, const std::string& details,
                             const std::optional<ServerRecord>& server, const Json& data) {
    if (!enabled_ || !testMode_) return;
    std::string cut = truncateCharacters(details, kMaxDetailsCharacters);
    // Counted only after the gate, so suppressed events leave no gaps; the first event sent
    // carries 1.
    ++seq_;
    // No server, or a record without an id, gives 0, which the sink leaves out of the request.
    long long serverId = server ? (*server)->id.value_or(0) : 0;
    std::optional<Json> payload;
    if (data.is_object()) payload = data;
    sink_.sendEventWithUserId(sink_.userId(), serverId, type, cut, payload, traceId_, seq_);
}

void EventReporter::addServerInfo(const std::optional<ServerRecord>& server, Json& data) {
    if (!server) return;
    const ServerFields& fields = server->fields();
    if (fields.country) data["country"] = *fields.country;
    if (fields.host) data["host"] = *fields.host;
    if (fields.proto && !fields.proto->empty()) data["proto"] = fields.proto->front();
    data["obfuscated"] = server->obfuscated() ? 1 : 0;
    data["probe"] = Json{{"rtt_ms", server->rtt}, {"reachable", server->reach}};
}

void EventReporter::reportDiscovery(const Json& servers) {
    // Anything but an array is reported as an empty list, with the details "0 servers".
    Json list = servers.is_array() ? servers : Json::array();
    Json data = {{"api_route", sink_.baseURL()}, {"servers", list}};
    sendType("discovery", format("%lu servers", static_cast<unsigned long>(list.size())),
             std::nullopt, data);
}

void EventReporter::reportConnect(const std::optional<ServerRecord>& server,
                                  const std::optional<std::string>& picked, long long attempt) {
    std::string details = "custom profile";
    // A nameless record keeps "custom profile" too. Name "Oslo" with country "NO" gives "Oslo
    // (NO)", without a country "Oslo (?)".
    if (server && (*server)->name) {
        details = *(*server)->name + " (" + (*server)->country.value_or("?") + ")";
    }
    Json data = {{"picked", picked.value_or("auto")}, {"attempt", attempt}};
    addServerInfo(server, data);
    sendType("connect", details, server, data);
}

void EventReporter::reportFailure(const std::optional<std::string>& reason,
                                  const std::optional<std::string>& stage,
                                  const std::optional<ServerRecord>& server, long long elapsedMs,
                                  bool willFailover) {
    // sendType shortens only the details, so the data keeps the full reason.
    std::string why = reason.value_or("unknown");
    Json data = {{"reason", why}, {"stage", stage.value_or("connect")}};
    // A negative time leaves the key out, while 0 is still sent.
    if (elapsedMs >= 0) data["elapsed_ms"] = elapsedMs;
    data["will_failover"] = willFailover;
    addServerInfo(server, data);
    sendType("failure", why, server, data);
}

void EventReporter::reportSuccess(const std::optional<ServerRecord>& server, long long elapsedMs,
                                  long long attempts, const std::optional<std::string>& verified) {
    // A missing verification result reads "unverified" in the details as in the data.
    std::string result = verified.value_or("unverified");
    std::string details =
        format("connected in %.1fs (%s)", static_cast<double>(elapsedMs) / 1000.0, result.c_str());
    Json data = Json::object();
    if (elapsedMs >= 0) data["elapsed_ms"] = elapsedMs;
    data["attempts"] = attempts;
    data["verified"] = result;
    data["api_route"] = sink_.baseURL();
    addServerInfo(server, data);
    sendType("success", details, server, data);
}

void EventReporter::reportError(const std::optional<std::string>& reason,
                                const std::optional<ServerRecord>& server,
                                long long connectedSeconds) {
    std::string why = reason.value_or("unknown");
    Json data = {{"reason", why}};
    if (connectedSeconds >= 0) data["connected_seconds"] = connectedSeconds;
    addServerInfo(server, data);
    sendType("error", why, server, data);
}

void EventReporter::reportDisconnect(const std::optional<std::string>& reason,
                                     const std::optional<ServerRecord>& server,
                                     long long connectedSeconds) {
    std::string why = reason.value_or("user");
    Json data = {{"reason", why}};
    if (connectedSeconds >= 0) data["connected_seconds"] = connectedSeconds;
    // Only the server's id travels with this event, through sendType; country, host and probe
    // figures are not added.
    sendType("disconnect", why, server, data);
}

std::string truncateCharacters(const std::string& text, std::size_t maxCharacters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each byte that is not a continuation byte starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // This is the first byte of the character beyond the limit: "aéb" with limit 2 is cut
            // at byte 3, after the two-byte "é". Text of exactly the limit runs off the loop and
            // is returned whole.
            if (count == maxCharacters) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace kova
