// A directory payload from the backend, read and used as the application does:
// parsed, ranked with probe results, a server preselected, titles, summary and
// configuration text made for every record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/ConfigAssembly.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/ProbeResult.h"
#include "discovery/ServerDisplay.h"
#include "discovery/ServerRanking.h"
#include "discovery/ServerRecordReader.h"
#include "fuzz/FuzzCheck.h"

namespace {
const kova::Json kIdentity = {
    {"template", "client\n"}, {"ca", "CA"}, {"cert", "C"}, {"key", "K"}, {"tls_crypt", "T"}};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto directory = kova::kova_decryptAndParseDirectory(input);
    if (!directory) return 0;
    (void)kova::kova_normIP(directory->document.value("client_ip", kova::Json()));
    if (auto updated = kova::jsonString(directory->document, "updated")) {
        (void)kova::parseDirectoryUpdated(*updated);
    }
    if (!kova::kova_directoryHasServers(directory)) return 0;
    const kova::ServerList& servers = directory->servers;
    (void)kova::directorySummaryText(servers);

    // Every other record answered, with round trips taken from its position.
    kova::ProbeResults results;
    std::size_t index = 0;
    for (const auto& record : servers) {
        if (record.probeKey() && index % 2 == 0) {
            kova::KOVAProbeResult result;
            result.reach = index % 4 == 0 ? kova::KOVAProbeResult::kReachable
                                          : kova::KOVAProbeResult::kUnreachable;
            result.rttMs = static_cast<long>(index * 37 % 400);
            results[*record.probeKey()] = result;
        }
        ++index;
    }
    const kova::ServerList ranked = kova::KOVARankServers(servers, results);
    KOVA_FUZZ_CHECK(ranked.size() <= servers.size());
    (void)kova::KOVAPreselectedServer(ranked);
    for (const auto& record : ranked) {
        (void)kova::KOVAServerDisplayTitle(record);
        (void)kova::configTextForServer(record, kIdentity);
        (void)kova::serverRecordJson(record);
    }
    return 0;
}
