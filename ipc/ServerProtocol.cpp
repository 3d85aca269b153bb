/*
 * Converts server requests, replies and status between their types and JSON, and routes incoming
 * requests to the service. Request decoders are strict: an unknown key, a wrong type or an
 * oversized string refuses the whole request. Reply decoders check the keys they need and pass
 * over others. dispatchServerRequest() decodes the arguments, then calls the service with a
 * callback that sends the encoded answer under the request's id, while ServerCallbackProxy pushes
 * state changes unasked.
 */
#include "ipc/ServerProtocol.h"

#include <limits>
#include <string_view>

namespace kova {

namespace {

// The code is 0 for all of these errors, so only the text tells them apart.
Error malformed(const std::string& what) {
    return Error{std::string(kServerProtocolErrorDomain), 0, what};
}

// A string of at most `maxBytes`; a NUL byte would cut the text short where the
// daemon hands it to the system, so it is refused too.
std::optional<std::string> boundedString(const Json& object, const char* key, std::size_t maxBytes,
                                         bool allowNul = false) {
    const Json* v = jsonMember(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    // The limit counts bytes, not characters: "é" in UTF-8 takes two.
    if (s.size() > maxBytes) return std::nullopt;
    if (!allowNul && s.find('\0') != std::string::npos) return std::nullopt;
    return s;
}

std::optional<std::int64_t> integer(const Json& object, const char* key) {
    const Json* v = jsonMember(object, key);
    // A number with a fraction part is refused even when whole, such as 3.0.
    if (!v || !v->is_number_integer()) return std::nullopt;
    // The JSON library stores parsed non-negative numbers as unsigned. 9223372036854775808, one
    // above the signed maximum, would turn negative in the conversion below.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return v->get<std::int64_t>();
}

// Only `allowed` may appear among the object's keys.
bool onlyKeys(const Json& object, std::initializer_list<std::string_view> allowed) {
    // Also establishes that the value is an object, before callers look up members. An empty
    // object passes; required keys are the caller's to check.
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto& a : allowed) known = known || key == a;
        if (!known) return false;
    }
    return true;
}

Json optionalString(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

// Absent and null both mean "none"; any other non-string is malformed.
bool readOptionalString(const Json& object, const char* key, std::optional<std::string>& out) {
    const Json* v = jsonMember(object, key);
    if (!v || v->is_null()) {
        // Clears a value the caller may have left in `out`.
        out.reset();
        return true;
    }
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// The type each status info key must have; unknown keys pass as they are.
bool statusInfoValid(const Json& info) {
    // No key is required, so an empty object is valid; one known key of the wrong type fails the
    // whole info.
    for (const auto& [key, value] : info.items()) {
        if (key == "configured") {
            if (!value.is_boolean()) return false;
        } else if (key == "portForward" || key == "lastError") {
            if (!value.is_string()) return false;
        } else if (key == "state" || key == "port" || key == "lanAccess" || key == "pid" ||
                   key == "clients") {
            if (!value.is_number_integer()) return false;
        }
    }
    return true;
}

}  // namespace

// All five pki entries are written, so an empty one goes out as an empty string and not as a
// missing key.
Json encodeConfigureRequest(const ServerConfigureRequest& r) {
    return Json{{"serverBinary", r.serverBinary},
                {"config", r.config},
                {"pki",
                 {{"ca", r.pki.ca},
                  {"cert", r.pki.cert},
                  {"key", r.pki.key},
                  {"dh", r.pki.dh},
                  {"taKey", r.pki.taKey}}},
                {"port", r.port}};
}

Result<ServerConfigureRequest> decodeConfigureRequest(const Json& a) {
    // Tested before any value, so an argument this side does not know is reported instead of being
    // ignored.
    if (!onlyKeys(a, {"serverBinary", "config", "pki", "port"})) {
        return malformed("configure: unknown argument");
    }
    ServerConfigureRequest r;
    auto binary = boundedString(a, "serverBinary", kMaxServerBinaryPathBytes);
    // The path must not be empty, while an empty config below passes.
    if (!binary || binary->empty()) return malformed("configure: serverBinary");
    r.serverBinary = std::move(*binary);
    auto config = boundedString(a, "config", kMaxServerConfigBytes);
    if (!config) return malformed("configure: config");
    r.config = std::move(*config);

    const Json* pki = jsonMember(a, "pki");
    if (!pki || !onlyKeys(*pki, {"ca", "cert", "key", "dh", "taKey"})) {
        return malformed("configure: pki");
    }
    // Pairs each key with the field it fills. A new entry must also be added to the key list above
    // and to the encoder, or it is refused or not sent.
    const std::pair<const char*, std::string*> entries[] = {{"ca", &r.pki.ca},
                                                            {"cert", &r.pki.cert},
                                                            {"key", &r.pki.key},
                                                            {"dh", &r.pki.dh},
                                                            {"taKey", &r.pki.taKey}};
    for (const auto& [key, out] : entries) {
        if (!jsonMember(*pki, key)) continue;  // not sent: the earlier file stays
        auto value = boundedString(*pki, key, kMaxPKIEntryBytes);
        if (!value) return malformed(std::string("configure: pki ") + key);
        *out = std::move(*value);
    }

    const auto port = integer(a, "port");
    // The range is checked on the 64-bit value, before narrowing: 4294967297 cast to int first
    // would typically come out as 1 and pass.
    if (!port || *port < 1 || *port > 65535) return malformed("configure: port");
    r.port = static_cast<int>(*port);
    return r;
}

Json encodeConfigureReply(const ServerConfigureReply& r) {
    // An error is sent only with a failure; on success the key is there but null.
    return Json{{"ok", r.ok},
                {"portForwardOpen", r.portForwardOpen},
                {"error", r.ok ? Json(nullptr) : optionalString(r.error)}};
}

Result<ServerConfigureReply> decodeConfigureReply(const Json& v) {
    ServerConfigureReply r;
    auto ok = jsonBool(v, "ok");
    auto open = jsonBool(v, "portForwardOpen");
    // Both booleans are required, the error is not.
    if (!ok || !open || !readOptionalString(v, "error", r.error)) {
        return malformed("configure reply");
    }
    r.ok = *ok;
    r.portForwardOpen = *open;
    // Holds the same rule against the sender: {"ok": true, "error": "x"} with the port flag
    // decodes to a success without an error.
    if (r.ok) r.error.reset();
    return r;
}

Json encodeStartReply(const ServerStartReply& r) {
    return Json{{"ok", r.ok}, {"error", r.ok ? Json(nullptr) : optionalString(r.error)}};
}

Result<ServerStartReply> decodeStartReply(const Json& v) {
    ServerStartReply r;
    auto ok = jsonBool(v, "ok");
    if (!ok || !readOptionalString(v, "error", r.error)) return malformed("start reply");
    r.ok = *ok;
    // As for the configure reply, a success carries no error text.
    if (r.ok) r.error.reset();
    return r;
}

Json encodeOkReply(bool ok) {
    return Json{{"ok", ok}};
}

Result<bool> decodeOkReply(const Json& v) {
    // The Result tells a malformed reply from a proper one that says false, so callers have two
    // things to test.
    auto ok = jsonBool(v, "ok");
    if (!ok) return malformed("reply without ok");
    return *ok;
}

Json encodeLANAccessRequest(const ServerLANAccessRequest& r) {
    return Json{{"mode", r.mode}, {"ownerCN", r.ownerCN}};
}

Result<ServerLANAccessRequest> decodeLANAccessRequest(const Json& a) {
    if (!onlyKeys(a, {"mode", "ownerCN"})) return malformed("setLANAccess: unknown argument");
    ServerLANAccessRequest r;
    const auto mode = integer(a, "mode");
    if (!mode) return malformed("setLANAccess: mode");
    // Any signed 64-bit value passes here and reaches the service as sent.
    r.mode = *mode;
    auto owner = boundedString(a, "ownerCN", kMaxOwnerCNBytes);
    if (!owner) return malformed("setLANAccess: ownerCN");
    r.ownerCN = std::move(*owner);
    return r;
}

std::optional<Error> checkNoArguments(const Json& a) {
    // Null and {} both count as no arguments; an empty array does not.
    if (a.is_null() || (a.is_object() && a.empty())) return std::nullopt;
    return malformed("arguments where none are taken");
}

Json encodeHostStatus(const HostStatus& s) {
    // An info that is not an object is sent as {}, because the decoder would refuse the whole
    // status for it.
    return Json{{"state", s.state}, {"info", s.info.is_object() ? s.info : Json::object()}};
}

Result<HostStatus> decodeHostStatus(const Json& v) {
    HostStatus s;
    const auto state = integer(v, "state");
    if (!state) return malformed("host status: state");
    s.state = *state;
    const Json* info = jsonMember(v, "info");
    // Absent or null info leaves the field at its default and is not an error.
    if (info && !info->is_null()) {
        if (!info->is_object() || !statusInfoValid(*info)) return malformed("host status: info");
        s.info = *info;
    }
    return s;
}

Json encodeServerVersionReply(const std::string& version) {
    return Json{{"version", version}};
}

Result<std::string> decodeServerVersionReply(const Json& v) {
    auto version = jsonString(v, "version");
    if (!version) return malformed("version reply");
    return *version;
}

// Gives the error when the request was refused, with the close already asked for, and nothing once
// the service has been called. Nothing here says whether the operation succeeded; that travels in
// the reply.
std::optional<Error> dispatchServerRequest(KOVAServerProtocol& service,
                                           const std::shared_ptr<ipc::ServerConnection>& connection,
                                           const ipc::Request& request) {
    // Copied into the callbacks, with the shared connection, because the service may answer after
    // `request` is gone. A reply to a connection closed meanwhile is dropped.
    const auto id = request.id;
    const std::string& op = request.operation;
    // Captures by reference, unlike the reply callbacks, as it is used only during this call.
    auto refuse = [&connection](Error error) -> std::optional<Error> {
        connection->close();
        return error;
    };
    auto replyOk = [connection, id](bool ok) { connection->reply(id, encodeOkReply(ok)); };

    if (op == kServerOpConfigure) {
        auto args = decodeConfigureRequest(request.arguments);
        if (!args) return refuse(args.error());
        // `args` ends with this function, so a service that answers later must have its own copy
        // of what it needs.
        service.configureWithServerBinary(args.value(),
                                          [connection, id](ServerConfigureReply reply) {
                                              connection->reply(id, encodeConfigureReply(reply));
                                          });
        return std::nullopt;
    }
    if (op == kServerOpSetLANAccess) {
        auto args = decodeLANAccessRequest(request.arguments);
        if (!args) return refuse(args.error());
        service.setLANAccess(args.value().mode, args.value().ownerCN, replyOk);
        return std::nullopt;
    }
    // A new operation without arguments needs its name here and a branch below: the final else
    // answers whatever is left with the version.
    const bool known = op == kServerOpDeconfigure || op == kServerOpStartServer ||
                       op == kServerOpStopServer || op == kServerOpGetHostStatus ||
                       op == kServerOpGetVersion;
    // Comes before the argument check, so an unknown operation is named as such even when it
    // carries arguments.
    if (!known) return refuse(malformed("unknown operation: " + op));
    if (auto error = checkNoArguments(request.arguments)) return refuse(*error);

    if (op == kServerOpDeconfigure) {
        service.deconfigure(replyOk);
    } else if (op == kServerOpStartServer) {
        service.startServer([connection, id](ServerStartReply reply) {
            connection->reply(id, encodeStartReply(reply));
        });
    } else if (op == kServerOpStopServer) {
        service.stopServer(replyOk);
    } else if (op == kServerOpGetHostStatus) {
        service.getHostStatus([connection, id](HostStatus status) {
            connection->reply(id, encodeHostStatus(status));
        });
    } else {
        service.getVersion([connection, id](std::string version) {
            connection->reply(id, encodeServerVersionReply(version));
        });
    }
    return std::nullopt;
}

void ServerCallbackProxy::hostStateDidChange(std::int64_t state, const Json& info) {
    // Uses the encoding of the getHostStatus reply, so decodeHostStatus() reads both. A push has
    // no request id, and after a close it is dropped.
    connection_->push(kServerOpHostStateDidChange, encodeHostStatus({state, info}));
}

}  // namespace kova
