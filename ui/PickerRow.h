// One server in the picker: access meter, latency, flag, title and the load bar (or
// "unreachable"), with its selected and hovered backgrounds.
#pragma once

#include <QWidget>
#include <array>
#include <functional>

#include "discovery/ServerRecord.h"

namespace kova {

class PickerRow final : public QWidget {
  public:
    PickerRow(ServerRecord server, bool selected, QWidget* parent = nullptr);

    std::function<void(const ServerRecord&)> onClick;

    [[nodiscard]] const ServerRecord& server() const { return server_; }
    [[nodiscard]] bool selected() const { return selected_; }
    [[nodiscard]] bool hovered() const { return hovered_; }
    void setHovered(bool hovered);
    // The texts the row draws, for its tests.
    [[nodiscard]] QString titleText() const;
    [[nodiscard]] QString secondLineText() const;
    // The colour of each of the three access bars, left to right.
    [[nodiscard]] std::array<QColor, 3> accessBarColors() const;
    // The load bar's colour and width; an invalid colour when there is no bar.
    [[nodiscard]] QColor loadBarColor() const;
    [[nodiscard]] double loadBarDrawnWidth() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    ServerRecord server_;
    bool selected_;
    bool hovered_ = false;
};

}  // namespace kova
