// What a server controls in an HTTP answer as the transport and downloads read it:
// response head lines, the range of a partial answer, and URLs (a base or a redirect
// target).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/ContentRange.h"
#include "api/HttpHeaders.h"
#include "api/HttpUrl.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Each line a head line, collected as the transport does.
    kova::HttpHeaders headers;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        if (auto field = kova::parseHttpHeaderLine(input.substr(start, end - start))) {
            KOVA_FUZZ_CHECK(!field->first.empty());
            KOVA_FUZZ_CHECK(field->first.find(':') == std::string::npos);
            headers.add(field->first, field->second);
        }
        start = end + 1;
    }
    for (const auto& name : {"ETag", "Last-Modified", "Content-Length"}) {
        (void)headers.get(name);
    }
    // The whole input as a field value too, so that the reader sees every shape.
    for (const auto& value : {headers.get("Content-Range"), std::optional<std::string>(input)}) {
        if (!value) continue;
        if (auto range = kova::parseContentRange(*value)) {
            KOVA_FUZZ_CHECK(range->first >= 0 && range->first <= range->last);
            KOVA_FUZZ_CHECK(!range->total || range->last < *range->total);
        }
    }

    if (auto parts = kova::parseHttpUrl(std::string(input))) {
        KOVA_FUZZ_CHECK(parts->scheme == "http" || parts->scheme == "https");
        KOVA_FUZZ_CHECK(!parts->host.empty());
    }
    return 0;
}
