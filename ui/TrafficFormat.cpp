/*
 * Scales a byte count to the largest unit it reaches and joins two such counts into one localized
 * line. For example, 1536 bytes become 1.5 and give "  1.5KB".
 */
#include "ui/TrafficFormat.h"

#include "core/Localization.h"

namespace kova {

std::string formatTrafficBytes(std::uint64_t bytes) {
    constexpr double kKB = 1024.0;
    constexpr double kMB = kKB * 1024.0;
    constexpr double kGB = kMB * 1024.0;
    double value = static_cast<double>(bytes);
    const char* unit = "B ";
    if (bytes >= 1073741824ULL) {
        value /= kGB;
        unit = "GB";
    } else if (bytes >= 1048576ULL) {
        value /= kMB;
        unit = "MB";
    } else if (bytes >= 1024ULL) {
        value /= kKB;
        unit = "KB";
    }
    // The 5 is a minimum width: 1023 bytes print as "1023.0B ", one character wider than the usual
    // seven.
    return format("%5.1f", value) + unit;
}

std::string trafficLine(std::uint64_t received, std::uint64_t sent) {
    return format(L("↓%s  ↑%s").c_str(), formatTrafficBytes(received).c_str(),
                  formatTrafficBytes(sent).c_str());
}

}  // namespace kova
