/*
 * Turns a scenario file or an already parsed document into a Scenario, or into an error for the
 * first problem met. The loader checks the path, reads and parses the text, derives the base
 * folder and passes both on to the parser. The parser starts from the struct's defaults and
 * overrides them with the keys it finds, so an absent key is not an error. Explicit server records
 * are read before echo ports, because the generated ids continue from their count.
 */
#include "tools/kova-devbackend/Scenario.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/Files.h"

namespace kova::devbackend {

namespace {

Error invalid(const std::string& what) {
    return Error{"DevBackendScenario", 0, what};
}

}  // namespace

Json loopbackServer(long long id, const std::string& name, const std::string& country, int port) {
    return Json{{"id", id},           {"name", name},
                {"country", country}, {"host", "127.0.0.1"},
                {"port", port},       {"proto", Json::array({"udp"})},
                {"priority", id},     {"load", 10}};
}

Result<Scenario> parseScenario(const Json& document, const std::string& baseDir) {
    if (!document.is_object()) return invalid("the scenario is not a JSON object");
    Scenario scenario;
    if (const Json* accounts = jsonMember(document, "accounts")) {
        if (!accounts->is_array()) return invalid("\"accounts\" is not an array");
        for (const Json& entry : *accounts) {
            Account account;
            account.email = jsonString(entry, "email").value_or("");
            account.password = jsonString(entry, "password").value_or("");
            account.name = jsonString(entry, "name").value_or("");
            account.id = jsonInteger(entry, "id").value_or(0);
            // Only the email and password are required; a missing name becomes empty and a missing
            // id becomes 0.
            if (account.email.empty() || account.password.empty()) {
                return invalid("an account needs \"email\" and \"password\"");
            }
            scenario.accounts.push_back(account);
        }
    }
    if (const Json* servers = jsonMember(document, "servers")) {
        if (!servers->is_array()) return invalid("\"servers\" is not an array");
        // Records are checked for being objects and nothing more; their fields are stored as
        // given.
        for (const Json& record : *servers) {
            if (!record.is_object()) return invalid("a server record is not an object");
            scenario.servers.push_back(record);
        }
    }
    if (const Json* ports = jsonMember(document, "echo_ports")) {
        if (!ports->is_array()) return invalid("\"echo_ports\" is not an array");
        // With two explicit servers the first echo port gets id 3 and the name "Loopback 3", the
        // next one id 4.
        long long id = static_cast<long long>(scenario.servers.size()) + 1;
        for (const Json& port : *ports) {
            if (!port.is_number_integer() || port.get<int>() <= 0 || port.get<int>() > 65535) {
                return invalid("an echo port is not a port number");
            }
            scenario.servers.push_back(
                loopbackServer(id, "Loopback " + std::to_string(id), "US", port.get<int>()));
            ++id;
        }
    }
    if (auto code = jsonString(document, "country_code")) scenario.countryCode = *code;
    if (auto diagnostics = jsonBool(document, "diagnostics")) scenario.diagnostics = *diagnostics;
    // This value and the two after it are taken over whole, whatever their shape.
    if (const Json* versions = jsonMember(document, "versions")) scenario.versions = *versions;
    if (const Json* curated = jsonMember(document, "curated")) scenario.curated = *curated;
    if (const Json* verify = jsonMember(document, "verify")) scenario.verify = *verify;
    if (auto limit = jsonInteger(document, "personal_server_limit")) {
        // The bounds keep the cast to int exact. Zero is accepted because it stands for no limit.
        if (*limit < 0 || *limit > 1000000) return invalid("personal_server_limit is out of range");
        scenario.personalServerLimit = static_cast<int>(*limit);
    }
    // The emptiness test also guards the look at the first character below. An empty value leaves
    // the folder unset.
    if (auto dir = jsonString(document, "downloads"); dir && !dir->empty()) {
        // With the base folder "/srv/demo", "files" becomes "/srv/demo/files", while "/data" stays
        // as it is.
        scenario.downloadDir = (*dir)[0] == '/' || baseDir.empty() ? *dir : joinPath(baseDir, *dir);
    }
    return scenario;
}

Result<Scenario> loadScenario(const std::string& path) {
    struct stat info {};
    // Asking for the file's status first gives a message with the system's reason, such as a
    // missing file; the read below reports none.
    if (stat(path.c_str(), &info) != 0)
        return invalid("cannot read " + path + ": " + std::strerror(errno));
    // Tested separately so that a folder gets a clear message of its own instead of a read or
    // parse error.
    if (S_ISDIR(info.st_mode)) return invalid(path + " is a folder, not a scenario file");
    auto text = readFile(path);
    if (!text) return invalid("cannot read " + path);
    auto document = parseJson(*text);
    if (!document) return invalid(path + " is not valid JSON");
    auto slash = path.find_last_of('/');
    // "demos/a.json" gives "demos"; a bare "a.json" gives ".", the current folder.
    std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash);
    return parseScenario(*document, baseDir);
}

}  // namespace kova::devbackend
