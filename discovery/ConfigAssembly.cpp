#include "discovery/ConfigAssembly.h"

#include <string_view>
#include <vector>

#include "core/Localization.h"
#include "core/OsVersion.h"
#include "core/PlatformConstants.h"
#include "discovery/KeyMaterial.h"
#include "kova/BuildSettings.h"

namespace kova {

namespace {

// The server's own item (the record reader keeps only safe ones), else the identity's.
// An identity item that could close or open an inline block counts as missing.
std::string keyMaterial(const ServerRecord& server, const Json& identity,
                        std::optional<std::string> ServerKeyMaterial::*item, std::string_view key) {
    // The choice is made item by item: a server that brings only its own ca still gets the
    // identity's cert and key.
    if (server->pki && (*server->pki).*item) return *((*server->pki).*item);
    const Json* value = jsonMember(identity, key);
    if (!value || !value->is_string()) return std::string();
    const auto& text = value->get_ref<const std::string&>();
    return isSafeKeyMaterial(text) ? text : std::string();
}

}  // namespace

std::optional<std::string> assembleConfigForServer(const ServerRecord& server,
                                                   const Json& identity) {
    // A missing template is no failure, the text then just starts empty. The newline added next
    // keeps the following line from being glued to a template that lacks a final one.
    std::string out = jsonString(identity, "template").value_or("");
    out += "\n";

    if (server.obfuscated()) {
        out += "obfuscate " + std::to_string(*server->secret);
        // Any non-zero ballast is passed on, a negative one included: the server
        // side decides what it means.
        if (server->ballast.value_or(0) != 0) out += " " + std::to_string(*server->ballast);
        out += "\n";
    }

    const std::vector<std::string> protocols = server.protocols();
    // A configuration without a remote to dial, or with an empty one, cannot connect.
    if (protocols.empty()) return std::nullopt;
    const std::string port = std::to_string(server.configPort());
    for (const auto& p : protocols) {
        // A protocol ending in 6, such as udp6, dials host6 when the record has one and falls back
        // to host. back() needs a non-empty name.
        const auto& remote = (p.back() == '6' && server->host6) ? server->host6 : server->host;
        // One protocol without an address gives up the whole configuration, including blocks
        // already written for earlier protocols.
        if (!remote) return std::nullopt;
        out += "\n<connection>\n";
        out += "proto " + p + "\nremote " + *remote + " " + port + "\nresolv-retry 3\n";
        out += "</connection>\n\n";
    }

    out += "<ca>\n" + keyMaterial(server, identity, &ServerKeyMaterial::ca, "ca") + "\n</ca>\n";
    out += "<cert>\n" + keyMaterial(server, identity, &ServerKeyMaterial::cert, "cert") +
           "\n</cert>\n";
    out += "<key>\n" + keyMaterial(server, identity, &ServerKeyMaterial::key, "key") + "\n</key>\n";
    out += "<tls-crypt>\n" +
           keyMaterial(server, identity, &ServerKeyMaterial::tlsCrypt, "tls_crypt") +
           "\n</tls-crypt>\n";
    return out;
}

std::optional<std::string> configTextForServer(const ServerRecord& server, const Json& identity) {
    if (server->profile) return *server->profile;
    return assembleConfigForServer(server, identity);
}

ClientMetadata clientMetadataForThisBuild(const std::string& deviceId) {
    // With both build values empty the version sent is "1.0.0": the fallback 1.0, a dot, then
    // build 0.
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
    // Each piece starts with a newline to end the line before it, which also covers a config
    // without a final newline.
    out += "\nsetenv PUSH_PEER_INFO\nsetenv UV_KOVA_OS_TYPE ";
    out += platform::kOsType;
    out += "\nsetenv UV_KOVA_APP_VERSION " + metadata.appVersion;
    out += "\nsetenv UV_KOVA_OS_VERSION " + metadata.osVersion;
    out += "\nsetenv UV_KOVA_DEVICE_ID " + metadata.deviceId + "\n";
    return out;
}

}  // namespace kova
