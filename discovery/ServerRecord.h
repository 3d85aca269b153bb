// One VPN server as the rest of the application sees it: the fields of a directory
// entry or an imported profile, read and validated once when the list arrives (see
// ServerRecordReader.h), plus the probe figures ranking attaches.
//
// The fields are immutable and shared: copying a record (into the ranked list, the
// current connection, a window) copies a pointer and the four annotations, never the
// texts. Any thread may read a record; a copy is independent of the original.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace kova {

// Per-server key material that overrides the identity's, item by item.
struct ServerKeyMaterial {
    std::optional<std::string> ca;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::string> tlsCrypt;

    friend bool operator==(const ServerKeyMaterial&, const ServerKeyMaterial&) = default;
};

// What a directory entry or an import says about a server, after validation: a field
// of the wrong type, or a text that cannot stand where it goes, is absent here, so every
// reader of the record sees the same value.
struct ServerFields {
    std::optional<long long> id;
    std::optional<std::string> name;
    std::optional<std::string> country;
    // Non-empty, without blanks or control characters: they land on directive lines
    // of the configuration and in probe keys.
    std::optional<std::string> host;
    std::optional<std::string> host6;
    std::optional<long long> port;
    // As listed (each a non-empty word); none when the entry names no protocols.
    std::optional<std::vector<std::string>> proto;
    long long priority = 999;
    bool personal = false;
    bool censored = false;
    // The probe and the server treat both as signed 32-bit values; a value outside
    // that range is absent.
    std::optional<std::int32_t> secret;
    std::optional<std::int32_t> ballast;
    std::optional<ServerKeyMaterial> pki;
    std::optional<std::string> exitIpv4;
    std::optional<std::string> exitIpv6;
    std::optional<long long> load;
    // Imported profiles: the complete configuration text, and the marker.
    std::optional<std::string> profile;
    bool imported = false;

    friend bool operator==(const ServerFields&, const ServerFields&) = default;
};

// Quality classes of the "access" annotation.
enum class AccessClass : int { Unmeasured = 0, Unreachable = 1, Weak = 2, Fair = 3, Good = 4 };

class ServerRecord {
  public:
    // The port a configuration dials and the port a probe uses when the entry names none.
    static constexpr long long kDefaultConfigPort = 1984;
    static constexpr long long kDefaultProbePort = 1194;

    explicit ServerRecord(ServerFields fields);

    [[nodiscard]] const ServerFields& fields() const { return *fields_; }
    const ServerFields* operator->() const { return fields_.get(); }

    // The protocols to connect with: the listed ones, else "udp" then "udp6".
    [[nodiscard]] std::vector<std::string> protocols() const;
    [[nodiscard]] long long configPort() const {
        return fields_->port.value_or(kDefaultConfigPort);
    }
    [[nodiscard]] long long probePort() const { return fields_->port.value_or(kDefaultProbePort); }
    // Obfuscation is on when the secret is greater than 0.
    [[nodiscard]] bool obfuscated() const { return fields_->secret.value_or(0) > 0; }
    // "host:port>echo", the key its probe result is stored under; none without a host.
    [[nodiscard]] const std::optional<std::string>& probeKey() const { return probeKey_; }

    // Probe figures attached by ranking; -1, -1, 0 and Unmeasured until then.
    std::int64_t rtt = -1;
    std::int64_t speed = -1;
    std::int64_t reach = 0;
    AccessClass access = AccessClass::Unmeasured;

    // Equal fields and equal figures.
    friend bool operator==(const ServerRecord& a, const ServerRecord& b) {
        return (a.fields_ == b.fields_ || *a.fields_ == *b.fields_) && a.rtt == b.rtt &&
               a.speed == b.speed && a.reach == b.reach && a.access == b.access;
    }

  private:
    std::shared_ptr<const ServerFields> fields_;
    std::optional<std::string> probeKey_;
};

using ServerList = std::vector<ServerRecord>;

// The record as the dictionary the wire and the events use: the fields that are
// present under their directory keys, plus "rtt", "speed", "reach" and "access".
// Key material ("pki") and an imported "profile" text are left out: a dictionary
// goes to logs, events and views, none of which may show keys.
[[nodiscard]] Json serverRecordJson(const ServerRecord& record);

}  // namespace kova
