#include "discovery/ConfigAssembly.h"

#include <string_view>
#include <vector>

#include "core/Localization.h"
#include "core/OsVersion.h"
#include "core/PlatformConstants.h"
#include "discovery/RecordValues.h"
#include "kova/BuildSettings.h"

namespace kova {

namespace {

constexpr long long kDefaultConfigPort = 1984;

// Directory values land on single directive lines of a file the root helper reads:
// one carrying a line break or a blank could add directives of its own, so such a
// value is treated as absent.
bool safeDirectiveWord(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> directiveWord(const Json& object, std::string_view key) {
    auto text = recordNonEmptyText(object, key);
    if (!text || !safeDirectiveWord(*text)) return std::nullopt;
    return text;
}

std::vector<std::string> protocols(const Json& server) {
    const Json* proto = jsonMember(server, "proto");
    if (!proto || proto->is_null()) return {"udp", "udp6"};
    std::vector<std::string> out;
    if (proto->is_string()) {
        // A lone protocol instead of a list means that one protocol.
        if (safeDirectiveWord(proto->get<std::string>()) && !proto->get<std::string>().empty())
            out.push_back(proto->get<std::string>());
        return out;
    }
    if (!proto->is_array()) return {"udp", "udp6"};
    for (const auto& p : *proto) {
        if (p.is_string() && !p.get<std::string>().empty() &&
            safeDirectiveWord(p.get<std::string>()))
            out.push_back(p.get<std::string>());
    }
    return out;
}

std::string portText(const Json& server) {
    const Json* port = jsonMember(server, "port");
    if (!port || port->is_null()) return std::to_string(kDefaultConfigPort);
    if (port->is_number()) return std::to_string(integerValue(*port));
    if (port->is_string() && safeDirectiveWord(port->get<std::string>()) &&
        !port->get<std::string>().empty())
        return port->get<std::string>();
    return std::to_string(kDefaultConfigPort);
}

std::string keyMaterial(const Json& server, const Json& identity, std::string_view key) {
    const Json* pki = jsonMember(server, "pki");
    if (pki && pki->is_object() && recordHas(*pki, key))
        return recordValueText(*jsonMember(*pki, key)).value_or("");
    const Json* value = jsonMember(identity, key);
    return value ? recordValueText(*value).value_or("") : "";
}

}  // namespace

std::string assembleConfigForServer(const Json& server, const Json& identity) {
    std::string out = recordText(identity, "template").value_or("");
    out += "\n";

    if (recordHas(server, "secret") && recordInteger(server, "secret") > 0) {
        out += "obfuscate " + std::to_string(recordInteger(server, "secret"));
        // Any non-zero ballast is passed on, a negative one included: the server
        // side decides what it means.
        if (recordHas(server, "ballast") && recordInteger(server, "ballast") != 0)
            out += " " + std::to_string(recordInteger(server, "ballast"));
        out += "\n";
    }

    const std::string host = directiveWord(server, "host").value_or("");
    const auto host6 = directiveWord(server, "host6");
    const std::string port = portText(server);
    for (const auto& p : protocols(server)) {
        const std::string& remote = (p.back() == '6' && host6) ? *host6 : host;
        out += "\n<connection>\n";
        out += "proto " + p + "\nremote " + remote + " " + port + "\nresolv-retry 3\n";
        out += "</connection>\n\n";
    }

    out += "<ca>\n" + keyMaterial(server, identity, "ca") + "\n</ca>\n";
    out += "<cert>\n" + keyMaterial(server, identity, "cert") + "\n</cert>\n";
    out += "<key>\n" + keyMaterial(server, identity, "key") + "\n</key>\n";
    out += "<tls-crypt>\n" + keyMaterial(server, identity, "tls_crypt") + "\n</tls-crypt>\n";
    return out;
}

std::string configTextForServer(const Json& server, const Json& identity) {
    if (auto profile = recordText(server, "profile")) return *profile;
    return assembleConfigForServer(server, identity);
}

ClientMetadata clientMetadataForThisBuild(const std::string& deviceId) {
    std::string shortVersion(build::kAppVersion.empty() ? "1.0" : build::kAppVersion);
    std::string buildNumber(build::kBuildNumber.empty() ? "0" : build::kBuildNumber);
    OsVersion os = currentOsVersion();
    return ClientMetadata{
        .appVersion = shortVersion + "." + buildNumber,
        .osVersion = format(platform::kOsVersionTokenFormat, os.major, os.minor, os.patch),
        .deviceId = deviceId,
    };
}

std::string configWithKOVAMetadata(const std::string& config, const ClientMetadata& metadata) {
    std::string out = config;
    out += "\nsetenv PUSH_PEER_INFO\nsetenv UV_KOVA_OS_TYPE ";
    out += platform::kOsType;
    out += "\nsetenv UV_KOVA_APP_VERSION " + metadata.appVersion;
    out += "\nsetenv UV_KOVA_OS_VERSION " + metadata.osVersion;
    out += "\nsetenv UV_KOVA_DEVICE_ID " + metadata.deviceId + "\n";
    return out;
}

}  // namespace kova
