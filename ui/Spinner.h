// A small busy indicator, invisible while stopped (it keeps its place in the layout).
#pragma once

#include <QTimer>
#include <QWidget>

namespace kova {

class Spinner final : public QWidget {
  public:
    explicit Spinner(QWidget* parent = nullptr);
    void start();
    void stop();
    [[nodiscard]] bool isSpinning() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QTimer timer_;
    int step_ = 0;
};

}  // namespace kova
