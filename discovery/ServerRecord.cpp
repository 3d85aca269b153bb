/*
 * Holds a server's fields as a shared constant object, together with the probe key computed once
 * at construction, and writes a record back out as JSON. The probe annotations belong to the
 * record, not the shared fields, so they can differ between copies.
 */
#include "discovery/ServerRecord.h"

#include <charconv>
#include <iterator>

namespace kova {

namespace {

// Has to give the same text as keyForTarget(), or results would not be found: host "a" and port
// 443 give "a:443>echo".
std::optional<std::string> probeKeyOf(const ServerFields& fields) {
    if (!fields.host) return std::nullopt;
    // A 64-bit number needs at most 20 characters with its sign, so the conversion cannot run out
    // of room.
    char digits[24];
    const long long port = fields.port.value_or(ServerRecord::kDefaultProbePort);
    const char* end = std::to_chars(std::begin(digits), std::end(digits), port).ptr;
    std::string key;
    key.reserve(fields.host->size() + 12);
    key += *fields.host;
    key += ':';
    key.append(digits, static_cast<std::size_t>(end - digits));
    key += ">echo";
    return key;
}

template <class T>
void put(Json& out, const char* key, const std::optional<T>& value) {
    // Absent values are left out, not written as null.
    if (value) out[key] = *value;
}

}  // namespace

// The key is built from fields_, so fields_ must be initialised first, which means declared first
// in the class.
ServerRecord::ServerRecord(ServerFields fields)
    : fields_(std::make_shared<const ServerFields>(std::move(fields))),
      probeKey_(probeKeyOf(*fields_)) {}

std::vector<std::string> ServerRecord::protocols() const {
    if (fields_->proto) return *fields_->proto;
    return {"udp", "udp6"};
}

Json serverRecordJson(const ServerRecord& record) {
    const ServerFields& f = record.fields();
    Json out = Json::object();
    put(out, "id", f.id);
    put(out, "name", f.name);
    put(out, "country", f.country);
    put(out, "host", f.host);
    put(out, "host6", f.host6);
    put(out, "port", f.port);
    if (f.proto) out["proto"] = *f.proto;
    out["priority"] = f.priority;
    if (f.personal) out["personal"] = true;
    if (f.censored) out["censored"] = true;
    put(out, "secret", f.secret);
    put(out, "ballast", f.ballast);
    put(out, "exit_ipv4", f.exitIpv4);
    put(out, "exit_ipv6", f.exitIpv6);
    put(out, "load", f.load);
    if (f.imported) out["imported"] = true;
    out["rtt"] = record.rtt;
    out["speed"] = record.speed;
    out["reach"] = record.reach;
    out["access"] = static_cast<int>(record.access);
    return out;
}

}  // namespace kova
