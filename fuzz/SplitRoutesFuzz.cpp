// The routes the helper writes for a split mode and a list of CIDR texts from the
// application: every line it produces is one option the profile filter passes.
// The first four bytes are the mode (any integer), the rest one CIDR text a line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/OpenVpnConfigParser.h"
#include "fuzz/FuzzCheck.h"
#include "helper/ProfileFilter.h"
#include "helper/SplitRoutes.h"

namespace {

void checkLine(const std::string& line) {
    KOVA_FUZZ_CHECK(line.find('\n') == std::string::npos);
    auto parsed = kova::parseOpenVpnConfig(line + "\n");
    KOVA_FUZZ_CHECK(parsed.ok() && parsed.value().size() == 1);
    KOVA_FUZZ_CHECK(!parsed.value().front().inlineBody);
    auto filtered = kova::helper::filterProfile(line + "\n");
    KOVA_FUZZ_CHECK(filtered.ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int32_t mode = 0;
    if (size < sizeof(mode)) return 0;
    std::memcpy(&mode, data, sizeof(mode));
    const std::string_view rest(reinterpret_cast<const char*>(data) + sizeof(mode),
                                size - sizeof(mode));
    std::vector<std::string> cidrs;
    for (std::size_t start = 0; start <= rest.size();) {
        const std::size_t nl = rest.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? rest.size() : nl;
        cidrs.emplace_back(rest.substr(start, end - start));
        start = end + 1;
    }
    auto routing = kova::helper::splitRoutingFor(mode, cidrs);
    KOVA_FUZZ_CHECK(routing.ok() == (mode >= 0 && mode <= 2));
    if (!routing) return 0;
    for (const auto& line : routing.value().leadingLines) checkLine(line);
    for (const auto& line : routing.value().trailingLines) checkLine(line);
    KOVA_FUZZ_CHECK(routing.value().skipped.size() <= cidrs.size());
    // The report's route lines come from the parsed networks only.
    for (char c : routing.value().routesText) KOVA_FUZZ_CHECK(c == '\n' || (c >= 0x20 && c < 0x7f));
    return 0;
}
