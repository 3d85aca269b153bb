// The server picker's rules, apart from its drawing: personal and public groups with
// their headers, which row is drawn selected, the list height, the load bar's colour
// and the footer text.
#pragma once

#include <QDateTime>
#include <QString>
#include <climits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/ServerRecord.h"

namespace kova {

struct PickerHeader {
    std::string title;
};
using PickerItem = std::variant<PickerHeader, ServerRecord>;

struct PickerItems {
    std::vector<PickerItem> items;
    // Index of the first server record; INT_MAX when there is none.
    int firstServerIndex = INT_MAX;
};

inline constexpr int kPickerHeaderHeight = 26;
inline constexpr int kPickerRowHeight = 46;
inline constexpr int kPickerMaxListHeight = 368;
inline constexpr int kPickerWidth = 320;

// "Personal" and its servers, then "Public" and the rest, each in the given order;
// without personal servers the public ones alone, without a header.
[[nodiscard]] PickerItems groupPickerItems(const ServerList& rows);
// Between 1 and 368 points.
[[nodiscard]] int pickerListHeight(const std::vector<PickerItem>& items);
// The row drawn selected: the chosen id's, else (automatic) the first server's.
[[nodiscard]] bool pickerRowSelected(const PickerItems& items, int index,
                                     const std::optional<long long>& selectedServerId);

enum class LoadLevel { Low, Medium, High };
// Below 50 low (green), below 80 medium (orange), else high (red).
[[nodiscard]] LoadLevel loadLevel(long long load);
// The load bar's width over a 64-point track: at least 5 points.
[[nodiscard]] double loadBarWidth(long long load);
// "%ld ms", or "—" without a measurement.
[[nodiscard]] std::string latencyText(std::int64_t rtt);

struct PickerFooter {
    QString text;
    bool refreshHidden = false;
    bool refreshEnabled = true;
};
[[nodiscard]] PickerFooter pickerFooter(const std::optional<std::string>& importedFileName,
                                        const std::optional<QDateTime>& importedDate,
                                        bool refreshing, const std::optional<QDateTime>& updatedAt,
                                        const QDateTime& now);

}  // namespace kova
