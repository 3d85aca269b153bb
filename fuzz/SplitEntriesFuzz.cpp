// The split-tunnel list as the user types it: read into entries, checked as a save
// checks it, and resolved (a fake resolver answers every name). A list the save
// accepts must give routes the helper takes whole in both list modes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "helper/SplitRoutes.h"
#include "split_tunnel/EntryResolution.h"
#include "split_tunnel/EntryText.h"

namespace {

// Answers from the name's bytes: some names fail, some get an IPv4-mapped IPv6
// answer (which resolution leaves out), every address well-formed.
class HashResolver final : public kova::AddressResolver {
  public:
    std::optional<std::vector<kova::ResolvedAddress>> lookup(const std::string& host,
                                                             int family) const override {
        std::uint32_t h = 2166136261u;
        for (const unsigned char c : host) h = (h ^ c) * 16777619u;
        if (h % 7 == 0) return std::nullopt;
        kova::ResolvedAddress a;
        a.family = family;
        if (family == AF_INET) {
            a.bytes = {10, static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h >> 16),
                       static_cast<unsigned char>(h >> 24)};
        } else {
            a.bytes = {0x20,
                       0x01,
                       0x0d,
                       0xb8,
                       static_cast<unsigned char>(h),
                       static_cast<unsigned char>(h >> 8)};
            if (h % 5 == 0) a.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
        }
        return std::vector<kova::ResolvedAddress>{a, a};
    }
};

const kova::CuratedSnapshot& curated() {
    static const kova::CuratedSnapshot snapshot = [] {
        kova::CuratedSnapshot s;
        s.bypass = std::make_shared<const kova::CuratedIndex>(
            kova::Json{{"example.com", {"192.0.2.0/24", "2001:db8:1::/48"}},
                       {"video.test", {"198.51.100.0/25", "198.51.100.0/25"}}});
        s.only = std::make_shared<const kova::CuratedIndex>(
            kova::Json{{"only.test", {"203.0.113.9/32"}}});
        return s;
    }();
    return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kova::forEachEntryLine(text, [](std::string_view line) {
        KOVA_FUZZ_CHECK(!line.empty() && line.front() != '#');
        KOVA_FUZZ_CHECK(kova::trimEntryLine(line) == line);
        if (const auto host = kova::hostFromEntryLine(line)) {
            KOVA_FUZZ_CHECK(!host->empty());
        }
    });
    (void)kova::hostsInText(text);

    const auto unusable = kova::firstUnusableEntry(text);
    if (unusable) {
        KOVA_FUZZ_CHECK(unusable->line >= 1);
        KOVA_FUZZ_CHECK(!kova::hasUsablePrefix(unusable->entry));
        return 0;  // the save refuses it
    }
    static const HashResolver resolver;
    const kova::EntryResolver entries(resolver);
    const auto cidrs = entries.resolveEntriesToCIDRs(text, curated());
    for (const int mode : {1, 2}) {
        auto routing = kova::helper::splitRoutingFor(mode, cidrs);
        KOVA_FUZZ_CHECK(routing.ok());
        KOVA_FUZZ_CHECK(routing.value().skipped.empty());
    }
    return 0;
}
