// The server picker: a pop-up under the server button listing the personal and the
// public servers, a footer saying how fresh the list is (or which file it came from)
// and a refresh button. A click on a server reports it and closes the pop-up.
#pragma once

#include <QDateTime>
#include <QFrame>
#include <functional>
#include <optional>
#include <string>

#include "core/Clock.h"
#include "ui/ServerPickerModel.h"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace kova {

class PickerRow;

class ServerPicker final : public QFrame {
  public:
    explicit ServerPicker(QWidget* parent);

    void showRelativeToView(QWidget* anchor, const ServerList& servers,
                            const std::optional<long long>& selectedServerId);
    void updateServers(const ServerList& servers);
    void setUpdatedAt(std::optional<SystemTime> date, bool refreshing);
    void setImportedFrom(const std::string& fileName, std::optional<SystemTime> date);
    [[nodiscard]] bool isShown() const { return isVisible(); }
    void setOnSelect(std::function<void(const ServerRecord&)> onSelect) {
        onSelect_ = std::move(onSelect);
    }
    void setOnRefresh(std::function<void()> onRefresh) { onRefresh_ = std::move(onRefresh); }

    // For the picker's owner and its tests.
    [[nodiscard]] const PickerItems& items() const { return items_; }
    [[nodiscard]] QString footerText() const;
    QToolButton& refreshButton() { return *refreshButton_; }
    QScrollArea& scrollArea();
    QLabel& footerLabel();
    [[nodiscard]] int listHeight() const;
    // The row widgets, in item order (headers are labels and not listed).
    [[nodiscard]] std::vector<PickerRow*> rowWidgets() const;
    [[nodiscard]] std::vector<QLabel*> headerLabels() const;
    void refreshClicked();
    // A click on item `index`: a server is chosen, a header does nothing.
    void commit(int index);

  private:
    void reload();
    void updateFooter();

    ServerList rows_;
    PickerItems items_;
    std::optional<long long> selectedServerId_;
    std::function<void(const ServerRecord&)> onSelect_;
    std::function<void()> onRefresh_;
    std::optional<SystemTime> updatedAt_;
    bool refreshing_ = false;
    std::optional<std::string> importedFileName_;
    std::optional<SystemTime> importedDate_;

    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QLabel* footerLabel_;
    QToolButton* refreshButton_;
};

}  // namespace kova
