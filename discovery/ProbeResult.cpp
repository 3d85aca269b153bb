#include "discovery/ProbeResult.h"

#include <charconv>
#include <iterator>

namespace kova {

namespace {

// Record integers travel as 64-bit JSON numbers; the protocol uses their low 32 bits.
std::int32_t lowSigned32(const Json& record, std::string_view key) {
    const std::optional<long long> value = jsonInteger(record, key);
    if (!value) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
}

}  // namespace

std::string keyForHost(const std::optional<std::string>& host, long port,
                       const std::optional<std::string>& exit) {
    return host.value_or("") + ":" + std::to_string(port) + ">" + exit.value_or("");
}

std::optional<Json> targetForServer(const Json& record) {
    const std::optional<std::string> host = jsonString(record, "host");
    if (!host || host->empty()) return std::nullopt;
    const long port = static_cast<long>(jsonInteger(record, "port").value_or(kDefaultProbePort));
    return Json{{"host", *host},
                {"port", port},
                {"exit", "echo"},
                {"secret", lowSigned32(record, "secret")},
                {"ballast", lowSigned32(record, "ballast")}};
}

bool keyForServer(const Json& record, std::string& key) {
    const Json* host = jsonMember(record, "host");
    if (!host || !host->is_string()) return false;
    const auto& hostText = host->get_ref<const std::string&>();
    if (hostText.empty()) return false;
    // The same port a target would carry, and its kind is always "echo".
    const long port = static_cast<long>(jsonInteger(record, "port").value_or(kDefaultProbePort));
    char digits[24];
    const char* const digitsEnd = std::to_chars(std::begin(digits), std::end(digits), port).ptr;
    key.assign(hostText);
    key += ':';
    key.append(digits, static_cast<std::size_t>(digitsEnd - digits));
    key += ">echo";
    return true;
}

std::optional<std::string> keyForServer(const Json& record) {
    std::string key;
    if (!keyForServer(record, key)) return std::nullopt;
    return key;
}

std::string keyForTarget(const Json& target) {
    const std::optional<std::string> host = jsonString(target, "host");
    std::optional<std::string> exit = jsonString(target, "exit");
    if (!exit) exit = host;
    return keyForHost(host, static_cast<long>(jsonInteger(target, "port").value_or(0)), exit);
}

}  // namespace kova
