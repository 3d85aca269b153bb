// What the development backend serves: accounts, directory servers, version record,
// curated site lists, the download folder and the personal-server verify outcome.
// Read from a small JSON file (see demo-scenario.json) or built in code by tests.
#pragma once

#include <string>
#include <vector>

#include "core/Error.h"
#include "core/Json.h"

namespace kova::devbackend {

struct Account {
    std::string email;
    std::string password;
    std::string name;
    long long id = 0;
};

struct Scenario {
    std::vector<Account> accounts;
    // Directory server records, served as given. A record with "testing": true is
    // listed only when all servers are asked for ("?all=1"); the key itself is removed.
    std::vector<Json> servers;
    // Two-letter country code reported by "/geo" and given to personal servers.
    std::string countryCode = "US";
    bool diagnostics = true;
    // The "/versions" reply; empty means one record for the running build.
    Json versions;
    // The "/bypass/curated" reply; empty means a small sample.
    Json curated;
    // Files served under "/api/download/<name>"; empty serves nothing.
    std::string downloadDir;
    // Reply of ".../verify" for every personal server; a list is answered in turn, its
    // last reply repeating.
    Json verify = Json{{"checked", true}, {"reachable", true}, {"rtt_ms", 5}};
    // Personal servers one account may register; 0: no limit.
    int personalServerLimit = 0;
};

// A directory record on loopback for an echo responder on `port`.
[[nodiscard]] Json loopbackServer(long long id, const std::string& name, const std::string& country,
                                  int port);

// Parses a scenario document. Keys: "accounts" [{email, password, name, id}],
// "servers" [records], "echo_ports" [ports: one loopback record each],
// "country_code", "diagnostics", "versions", "curated", "downloads" (folder, relative
// to `baseDir` unless absolute), "verify", "personal_server_limit".
[[nodiscard]] Result<Scenario> parseScenario(const Json& document, const std::string& baseDir);

// Reads and parses a scenario file; relative folders are taken from the file's folder.
[[nodiscard]] Result<Scenario> loadScenario(const std::string& path);

}  // namespace kova::devbackend
