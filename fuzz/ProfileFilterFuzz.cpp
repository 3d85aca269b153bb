// A profile as the helper receives it: filtered, rendered for OpenVPN, and the
// rendering read again. Whatever the input, what OpenVPN would get must hold only
// allowed options in lines it reads whole, and read back to exactly what was checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/OpenVpnConfigParser.h"
#include "core/OpenVpnOptionTable.h"
#include "fuzz/FuzzCheck.h"
#include "helper/ProfileFilter.h"

namespace {

using kova::ConfigDirective;

// Every option of `text`, connection block bodies included, is one the table allows.
void checkOnlyAllowedOptions(std::string_view text, int depth) {
    auto parsed = kova::parseOpenVpnConfig(text);
    KOVA_FUZZ_CHECK(parsed.ok());
    for (const ConfigDirective& d : parsed.value()) {
        const auto* rule = kova::findOptionRule(d.name);
        KOVA_FUZZ_CHECK(rule != nullptr);
        KOVA_FUZZ_CHECK(rule->kind == kova::OptionClass::Allowed);
        if (d.name == "connection") {
            KOVA_FUZZ_CHECK(depth == 0 && d.inlineBody.has_value());
            checkOnlyAllowedOptions(*d.inlineBody, depth + 1);
        }
    }
}

void checkLines(const std::string& text) {
    KOVA_FUZZ_CHECK(text.find('\0') == std::string::npos);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        KOVA_FUZZ_CHECK(end - start <= kova::kMaxConfigLineBytes);
        start = end;
    }
}

bool sameDirectives(const std::vector<ConfigDirective>& a, const std::vector<ConfigDirective>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].args != b[i].args ||
            a[i].inlineBody != b[i].inlineBody) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto filtered = kova::helper::filterProfile(input);
    if (!filtered) return 0;
    auto rendered = kova::helper::renderDirectives(filtered.value().directives);
    if (!rendered) return 0;  // refused as too long: OpenVPN gets nothing
    checkLines(rendered.value());
    checkOnlyAllowedOptions(rendered.value(), 0);

    auto again = kova::helper::filterProfile(rendered.value());
    KOVA_FUZZ_CHECK(again.ok());
    KOVA_FUZZ_CHECK(again.value().ignored.empty());
    KOVA_FUZZ_CHECK(sameDirectives(again.value().directives, filtered.value().directives));
    KOVA_FUZZ_CHECK(again.value().dnsServers == filtered.value().dnsServers);
    KOVA_FUZZ_CHECK(again.value().asksForCredentials == filtered.value().asksForCredentials);
    auto twice = kova::helper::renderDirectives(again.value().directives);
    KOVA_FUZZ_CHECK(twice.ok() && twice.value() == rendered.value());
    return 0;
}
