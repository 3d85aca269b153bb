// A profile file the user imports: its first remote endpoint, and the server records
// of a multi-profile set or of a single profile, as the import reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/ProfileImport.h"
#include "fuzz/FuzzCheck.h"

namespace {

// Rejects control bytes and spaces anywhere in the text, not just at its ends. The loop variable
// is unsigned so that bytes from 0x80 up, as in UTF-8 names, count as word characters instead of
// comparing as negative.
bool isWord(const std::string& text) {
    if (text.empty()) return false;
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

void checkRecord(const kova::ServerRecord& record) {
    const auto& f = record.fields();
    KOVA_FUZZ_CHECK(f.imported);
    KOVA_FUZZ_CHECK(f.profile && !f.profile->empty());
    if (f.host) KOVA_FUZZ_CHECK(isWord(*f.host));
    if (f.port) KOVA_FUZZ_CHECK(*f.port >= 1 && *f.port <= 65535);
    KOVA_FUZZ_CHECK(!record.protocols().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const kova::RemoteEndpoint endpoint = kova::kova_parseRemote(text);
    // A lone UTF-8 byte order mark counts as empty text. Only these two inputs may give no
    // protocol; any other must give exactly one, even if it names no remote.
    const bool blank = text.empty() || text == "\xEF\xBB\xBF";
    KOVA_FUZZ_CHECK(endpoint.protocols.empty() == blank);
    if (!blank) {
        KOVA_FUZZ_CHECK(endpoint.protocols.size() == 1);
        KOVA_FUZZ_CHECK(endpoint.protocols[0] == "udp" || endpoint.protocols[0] == "tcp");
    }
    if (endpoint.host) KOVA_FUZZ_CHECK(!endpoint.host->empty());
    if (endpoint.port) KOVA_FUZZ_CHECK(*endpoint.port >= 1 && *endpoint.port <= 65535);
    // A port is meaningful only beside a host, so it may not be reported alone.
    if (!endpoint.host) KOVA_FUZZ_CHECK(!endpoint.port);

    if (const auto entries = kova::multiProfileEntries(text)) {
        KOVA_FUZZ_CHECK(entries->is_array() && !entries->empty());
        const kova::ServerList records = kova::importedServerRecords(*entries, "fuzz.ovpn");
        KOVA_FUZZ_CHECK(records.size() <= entries->size());
        KOVA_FUZZ_CHECK(records.size() <= kova::kMaxProfileEntries);
        // Ids must run 1, 2, 3 without gaps in list order. There may be fewer records than
        // entries, so an id cannot simply be the entry's index plus one.
        long long id = 1;
        for (const auto& record : records) {
            checkRecord(record);
            KOVA_FUZZ_CHECK(record->id == id);
            ++id;
        }
    } else if (const auto record = kova::singleProfileRecord(text)) {
        checkRecord(*record);
        KOVA_FUZZ_CHECK(record->fields().id == 1);
        // The profile must be the input byte for byte, with nothing trimmed or normalised.
        KOVA_FUZZ_CHECK(record->fields().profile == text);
    }
    return 0;
}
