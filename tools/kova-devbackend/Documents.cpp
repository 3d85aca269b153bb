/*
 * Assembles the backend's JSON answers and OpenVPN configuration texts from the scenario, the
 * personal servers and the key material in DevPki. The functions keep no state: apart from the
 * clock read for the directory's "updated" field, results depend on the arguments and build
 * constants. Client-side documents carry the client's own pair, while the registration reply
 * carries the server pair; both share one authority certificate and one tls-crypt key, so the two
 * ends can verify each other.
 */
#include "tools/kova-devbackend/Documents.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/PlatformConstants.h"
#include "kova/BuildSettings.h"
#include "tools/kova-devbackend/Ffdhe2048.h"

namespace kova::devbackend {

std::string clientTemplate() {
    return "client\n"
           "dev tun\n"
           "nobind\n"
           "persist-key\n"
           "persist-tun\n"
           "remote-cert-tls server\n"
           "verb 3\n";
}

Json identityDocument(const DevPki& pki, const CertAndKey& client) {
    return Json{{"template", clientTemplate()},
                {"ca", pki.caPem()},
                {"cert", client.certPem},
                {"key", client.keyPem},
                {"tls_crypt", pki.tlsCryptKey()}};
}

// Date and time come from the whole seconds, and the milliseconds are the remainder modulo 1000.
// For 1,700,000,000,045 ms since the epoch the result is "2023-11-14T22:13:20.045Z"; the %03d
// padding keeps the 45 from reading as .45.
std::string isoTimestampNow() {
    auto now = std::chrono::system_clock::now();
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

Json directoryDocument(const Scenario& scenario, bool all, const std::string& clientIp,
                       const std::vector<PersonalServer>& personal, const DevPki& pki,
                       const CertAndKey& client) {
    Json servers = Json::array();
    for (const PersonalServer& server : personal) {
        if (!server.online) continue;
        // A server without a recorded public address is listed on loopback, so the entry still has
        // a host to connect to. The pair under "pki" is the requesting client's, not the server's.
        servers.push_back(
            Json{{"id", server.id},
                 {"name", server.name},
                 {"country", scenario.countryCode},
                 {"host", server.publicIp.empty() ? std::string("127.0.0.1") : server.publicIp},
                 {"port", server.port},
                 {"proto", Json::array({"udp"})},
                 {"priority", 0},
                 {"personal", true},
                 {"pki", Json{{"ca", pki.caPem()},
                              {"cert", client.certPem},
                              {"key", client.keyPem},
                              {"tls_crypt", pki.tlsCryptKey()}}}});
    }
    // Each record is taken by value so that erasing "testing" changes only the copy and the
    // scenario keeps its flag for later requests. The flag is read before it is erased, and a
    // record without one counts as not testing.
    for (Json record : scenario.servers) {
        bool testing = jsonBool(record, "testing").value_or(false);
        record.erase("testing");
        if (testing && !all) continue;
        servers.push_back(std::move(record));
    }
    return Json{{"servers", servers},
                {"updated", isoTimestampNow()},
                {"diagnostics", scenario.diagnostics},
                {"client_ip", clientIp}};
}

// The file paths are relative, so they resolve against the directory the daemon runs in. The five
// key files named here correspond to the five "pki" members of registrationReply.
std::string personalServerConfig(int port) {
    return "port " + std::to_string(port) +
           "\n"
           "proto udp\n"
           "dev tun\n"
           "topology subnet\n"
           "server 10.8.0.0 255.255.255.0\n"
           "ca keys/ca.crt\n"
           "cert keys/server.crt\n"
           "key keys/server.key\n"
           "dh keys/dh.pem\n"
           "tls-crypt keys/ta.key\n"
           "keepalive 10 60\n"
           "persist-key\n"
           "persist-tun\n"
           "log logs/openvpn.log\n"
           "verb 3\n";
}

// The certificate and key come from the single server pair in `pki`, so registrations against one
// DevPki differ only in id and port. The port appears both as a field and inside the configuration
// text, from the same value.
Json registrationReply(const PersonalServer& server, const DevPki& pki) {
    return Json{{"server_id", server.id},
                {"port", server.port},
                {"config", personalServerConfig(server.port)},
                {"pki", Json{{"ca", pki.caPem()},
                             {"cert", pki.server().certPem},
                             {"key", pki.server().keyPem},
                             {"dh", std::string(kFfdhe2048Pem)},
                             {"taKey", pki.tlsCryptKey()}}}};
}

Json defaultVersions() {
    std::string version(build::kAppVersion);
    return Json{
        {std::string(platform::kVersionsKey),
         Json{{"version", version}, {"title", "KOVA " + version}, {"file", ""}, {"sha256", ""}}}};
}

Json defaultCurated() {
    // The explicit array call keeps a single range as a one-element list, so "cidrs" has the same
    // shape however many ranges a site has. The black list holds one recommended and one
    // non-recommended site, giving clients both cases.
    auto site = [](const char* cidr, bool recommended) {
        return Json{{"cidrs", Json::array({cidr})}, {"recommended", recommended}};
    };
    return Json{{"lists", Json{{"black", Json{{"example.com", site("192.0.2.0/24", true)},
                                              {"example.net", site("198.51.100.0/24", false)}}},
                               {"white", Json{{"example.org", site("203.0.113.0/24", true)}}}}}};
}

}  // namespace kova::devbackend
