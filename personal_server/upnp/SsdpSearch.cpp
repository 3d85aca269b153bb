/*
 * Reads search answers as plain lines and checks that text is well-formed UTF-8. locationsInAnswer
 * validates the whole datagram before it looks at a line, so one bad byte anywhere discards every
 * location in it. The UTF-8 check is also used on the router's HTTP answers.
 */
#include "personal_server/upnp/SsdpSearch.h"

#include <cstdint>

namespace kova::upnp {

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        std::uint32_t value = 0;
        // The lead byte's high bits give the sequence length, and its remaining bits start the
        // value. A stray continuation byte such as 0x80 matches none of the patterns and fails.
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            value = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps the loop
        // below within bounds.
        if (text.size() - i < static_cast<std::size_t>(length)) return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // The smallest value that needs this length exposes overlong forms: C0 AF decodes to 0x2F,
        // below 0x80, and is refused.
        const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool startsWithLocationField(std::string_view line) {
    constexpr std::string_view kField = "location:";
    if (line.size() < kField.size()) return false;
    for (std::size_t i = 0; i < kField.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kField[i]) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> locationsInAnswer(std::string_view datagram) {
    std::vector<std::string> found;
    if (!isValidUtf8(datagram)) return found;
    std::size_t start = 0;
    while (start <= datagram.size()) {
        auto end = datagram.find("\r\n", start);
        // The last line needs no CRLF. Setting end to the size makes the next start size + 2,
        // which ends the loop.
        if (end == std::string_view::npos) end = datagram.size();
        const auto line = datagram.substr(start, end - start);
        if (startsWithLocationField(line)) {
            // 9 is the length of "location:", which startsWithLocationField has just matched.
            const auto value = trimSpacesAndTabs(line.substr(9));
            if (!value.empty()) found.emplace_back(value);
        }
        start = end + 2;
    }
    return found;
}

}  // namespace kova::upnp
