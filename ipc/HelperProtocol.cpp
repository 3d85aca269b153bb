/*
 * Converts the helper's requests, replies and state reports between structs and JSON, and routes
 * an incoming request to the service. The decoders check presence and type, and range where a
 * number is narrowed, and return a malformed error instead of a partly filled struct.
 * dispatchHelperRequest uses them on the service side: it picks the operation by name, decodes the
 * arguments of a connect, and hands the service a callback that encodes the outcome and sends it
 * under the request's id.
 */
#include "ipc/HelperProtocol.h"

namespace kova {

namespace {

Error malformed(const std::string& what) {
    return Error{std::string(kHelperProtocolErrorDomain), 0, what};
}

// Absent and null both mean "none"; any other non-string is malformed.
bool readOptionalString(const Json& object, const char* key, std::optional<std::string>& out) {
    const Json* v = jsonMember(object, key);
    if (!v || v->is_null()) {
        out.reset();
        return true;
    }
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// None is written as an explicit null, which readOptionalString reads back as none, so the key is
// present either way.
Json optionalString(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

}  // namespace

Json encodeConnectRequest(const HelperConnectRequest& r) {
    return Json{{"config", r.config},
                {"username", optionalString(r.username)},
                {"password", optionalString(r.password)},
                {"splitMode", r.splitMode},
                {"routeCIDRs", r.routeCIDRs}};
}

Result<HelperConnectRequest> decodeConnectRequest(const Json& a) {
    HelperConnectRequest r;
    auto config = jsonString(a, "config");
    if (!config) return malformed("connect: config missing");
    r.config = std::move(*config);
    if (!readOptionalString(a, "username", r.username) ||
        !readOptionalString(a, "password", r.password)) {
        return malformed("connect: bad credentials field");
    }
    const Json* mode = jsonMember(a, "splitMode");
    if (!mode || !mode->is_number_integer()) return malformed("connect: splitMode missing");
    // Compared as a 64-bit value before narrowing: 4294967297 cast straight to a 32-bit int would
    // become 1 and pass as a valid mode.
    const auto m = mode->get<long long>();
    if (m < 0 || m > 2) return malformed("connect: splitMode out of range");
    r.splitMode = static_cast<int>(m);
    const Json* cidrs = jsonMember(a, "routeCIDRs");
    // An absent or null list leaves routeCIDRs empty. The size is checked before copying, so a
    // list of 100001 entries is turned away before the vector is built; the text of an entry is
    // not checked here.
    if (cidrs && !cidrs->is_null()) {
        if (!cidrs->is_array() || cidrs->size() > kMaxRouteCIDRs) {
            return malformed("connect: routeCIDRs not a list");
        }
        for (const auto& c : *cidrs) {
            if (!c.is_string()) return malformed("connect: routeCIDRs entry not a string");
            r.routeCIDRs.push_back(c.get<std::string>());
        }
    }
    return r;
}

Json encodeConnectReply(const HelperConnectReply& r) {
    Json out{{"ok", r.ok}, {"message", optionalString(r.message)}};
    if (r.refused) out["refused"] = true;
    return out;
}

Result<HelperConnectReply> decodeConnectReply(const Json& v) {
    HelperConnectReply r;
    auto ok = jsonBool(v, "ok");
    if (!ok || !readOptionalString(v, "message", r.message)) return malformed("connect reply");
    const Json* refused = jsonMember(v, "refused");
    if (refused && !refused->is_boolean()) return malformed("connect reply: refused");
    r.ok = *ok;
    // A refusal counts only together with a failure: ok true with refused true decodes as refused
    // false, and so does a reply without the key.
    r.refused = !r.ok && refused && refused->get<bool>();
    return r;
}

Json encodeDisconnectReply(bool ok) {
    return Json{{"ok", ok}};
}

Result<bool> decodeDisconnectReply(const Json& v) {
    auto ok = jsonBool(v, "ok");
    if (!ok) return malformed("disconnect reply");
    return *ok;
}

Json encodeStatusReply(const HelperStatusReply& r) {
    return Json{{"status", r.status}, {"info", r.info.is_object() ? r.info : Json::object()}};
}

Result<HelperStatusReply> decodeStatusReply(const Json& v) {
    HelperStatusReply r;
    auto status = jsonString(v, "status");
    const Json* info = jsonMember(v, "info");
    // Missing or null info is accepted and becomes an empty object below; a list, string or number
    // there fails the whole reply.
    if (!status || (info && !info->is_object() && !info->is_null())) {
        return malformed("status reply");
    }
    r.status = std::move(*status);
    r.info = (info && info->is_object()) ? *info : Json::object();
    // Counters are unsigned 64-bit; anything else is dropped rather than trusted.
    for (const char* key : {"bytesReceived", "bytesSent"}) {
        auto it = r.info.find(key);
        // A parsed 1500 is stored as unsigned and stays; -5, 1.5 or a quoted number loses its key
        // while the rest of the reply survives.
        if (it != r.info.end() && !it->is_number_unsigned()) r.info.erase(it);
    }
    return r;
}

Json encodeVersionReply(const std::string& version) {
    return Json{{"version", version}};
}

Result<std::string> decodeVersionReply(const Json& v) {
    auto version = jsonString(v, "version");
    if (!version) return malformed("version reply");
    return *version;
}

Json encodeStateReport(const HelperStateReport& r) {
    return Json{{"state", r.state}, {"info", r.info.is_object() ? r.info : Json::object()}};
}

Result<HelperStateReport> decodeStateReport(const Json& a) {
    HelperStateReport r;
    const Json* state = jsonMember(a, "state");
    const Json* info = jsonMember(a, "info");
    if (!state || !state->is_number_integer()) return malformed("state report");
    const auto s = state->get<long long>();
    // Checked before the cast, so 2147483648 is reported as an error instead of wrapping to a
    // negative state.
    if (s < INT32_MIN || s > INT32_MAX) return malformed("state report: code out of range");
    r.state = static_cast<int>(s);
    // Unlike in a status reply, info of a wrong type does not fail the report: the state still
    // gets through, with an empty object.
    r.info = (info && info->is_object()) ? *info : Json::object();
    return r;
}

// An empty result means the request was handed to the service, not that the operation succeeded;
// success or failure travels in the reply.
std::optional<Error> dispatchHelperRequest(KOVAHelperProtocol& service,
                                           const std::shared_ptr<ipc::ServerConnection>& connection,
                                           const ipc::Request& request) {
    // The callbacks hold the id by value and share ownership of the connection, because the
    // service may reply after this function has returned and the request is gone.
    const auto id = request.id;
    const std::string& op = request.operation;
    if (op == kOpConnectWithConfig) {
        auto args = decodeConnectRequest(request.arguments);
        if (!args) {
            connection->close();
            return args.error();
        }
        const auto& a = args.value();
        service.connectWithConfig(a.config, a.username, a.password, a.splitMode, a.routeCIDRs,
                                  [connection, id](HelperConnectReply reply) {
                                      connection->reply(id, encodeConnectReply(reply));
                                  });
    } else if (op == kOpDisconnect) {
        service.disconnect(
            [connection, id](bool ok) { connection->reply(id, encodeDisconnectReply(ok)); });
    } else if (op == kOpGetStatus) {
        service.getStatus([connection, id](std::string status, Json info) {
            connection->reply(id, encodeStatusReply({std::move(status), std::move(info)}));
        });
    } else if (op == kOpGetVersion) {
        service.getVersion([connection, id](std::string version) {
            connection->reply(id, encodeVersionReply(version));
        });
    } else {
        connection->close();
        return malformed("unknown operation: " + op);
    }
    return std::nullopt;
}

void HelperCallbackProxy::vpnStateDidChange(int state, const Json& info) {
    connection_->push(kOpVpnStateDidChange, encodeStateReport({state, info}));
}

}  // namespace kova
