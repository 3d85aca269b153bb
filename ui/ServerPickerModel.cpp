/*
 * Holds the picker's decisions apart from its widgets: grouping and row selection, list height,
 * load and latency display, and the footer's content. The functions work only on their arguments
 * and the current locale and translations; even the current time is passed in. Grouping comes
 * first, since row selection uses the item indexes and first server it produces.
 */
#include "ui/ServerPickerModel.h"

#include <QLocale>
#include <algorithm>

#include "core/Localization.h"

namespace kova {

PickerItems groupPickerItems(const ServerList& rows) {
    ServerList personal;
    ServerList publicServers;
    // Servers keep their incoming order within each group.
    for (const auto& row : rows) (row->personal ? personal : publicServers).push_back(row);
    PickerItems result;
    if (!personal.empty()) {
        result.items.emplace_back(PickerHeader{L("Personal")});
        for (auto& server : personal) result.items.emplace_back(std::move(server));
        // Headers appear only when there are personal servers: public ones alone form a plain
        // list, and personal ones alone get just their own header.
        if (!publicServers.empty()) {
            result.items.emplace_back(PickerHeader{L("Public")});
            for (auto& server : publicServers) result.items.emplace_back(std::move(server));
        }
    } else {
        for (auto& server : publicServers) result.items.emplace_back(std::move(server));
    }
    for (std::size_t i = 0; i < result.items.size(); ++i) {
        if (std::holds_alternative<ServerRecord>(result.items[i])) {
            // This is 1 when a "Personal" header comes first and 0 for a plain list.
            result.firstServerIndex = static_cast<int>(i);
            break;
        }
    }
    return result;
}

int pickerListHeight(const std::vector<PickerItem>& items) {
    int height = 0;
    for (const auto& item : items) {
        height +=
            std::holds_alternative<PickerHeader>(item) ? kPickerHeaderHeight : kPickerRowHeight;
    }
    // An empty list still gets a height of 1, and a long one is capped so that it scrolls.
    return std::clamp(height, 1, kPickerMaxListHeight);
}

bool pickerRowSelected(const PickerItems& items, int index,
                       const std::optional<long long>& selectedServerId) {
    if (index < 0 || index >= static_cast<int>(items.items.size())) return false;
    const auto* server = std::get_if<ServerRecord>(&items.items[static_cast<std::size_t>(index)]);
    if (!server) return false;
    // A selected id that is missing from the list marks no row; the first server is marked only
    // when nothing is selected.
    if (selectedServerId) return (*server)->id == selectedServerId;
    return index == items.firstServerIndex;
}

LoadLevel loadLevel(long long load) {
    // The limits belong to the upper level: 49 is Low, 50 and 79 are Medium, 80 is High.
    if (load < 50) return LoadLevel::Low;
    if (load < 80) return LoadLevel::Medium;
    return LoadLevel::High;
}

double loadBarWidth(long long load) {
    // The full bar is 64 wide: a load of 50 gives 32, and 150 is capped to 64. Loads below 8 would
    // give less than 5, so they get that minimum.
    return std::max(5.0, static_cast<double>(std::min(load, 100LL)) / 100.0 * 64.0);
}

std::string latencyText(std::int64_t rtt) {
    // A negative value means no latency to show; zero is a real reading and gives "0 ms".
    if (rtt < 0) return "—";
    return format(L("%ld ms").c_str(), static_cast<long>(rtt));
}

PickerFooter pickerFooter(const std::optional<std::string>& importedFileName,
                          const std::optional<QDateTime>& importedDate, bool refreshing,
                          const std::optional<QDateTime>& updatedAt, const QDateTime& now) {
    const QLocale locale;
    PickerFooter footer;
    if (importedFileName) {
        const QString date =
            importedDate ? locale.toString(importedDate->date(), QLocale::ShortFormat) + " " +
                               locale.toString(importedDate->time(), QLocale::ShortFormat)
                         : QString();
        footer.text =
            QString::fromStdString(format(L("Imported from %s on %s").c_str(),
                                          importedFileName->c_str(), date.toStdString().c_str()));
        footer.refreshHidden = true;
        // An import wins over both refreshing and the update time.
        return footer;
    }
    footer.refreshEnabled = !refreshing;
    if (refreshing) {
        footer.text = QString::fromStdString(L("Updating…"));
    } else if (updatedAt) {
        QString when = locale.toString(updatedAt->time(), QLocale::ShortFormat);
        // The date is added only when it differs from today's: a list updated at 23:50 shows it
        // from midnight on, at the next footer update.
        if (updatedAt->date() != now.date()) {
            when = locale.toString(updatedAt->date(), QLocale::ShortFormat) + " " + when;
        }
        footer.text =
            QString::fromStdString(format(L("Updated %s").c_str(), when.toStdString().c_str()));
    }
    // With neither a refresh nor an update time, the text stays as PickerFooter initialises it.
    return footer;
}

}  // namespace kova
