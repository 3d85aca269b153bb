// The small views the personal-server window builds its screens from: the plain
// top-down view that holds a screen, the link button, the status lamp, the rounded
// status box and the thin progress bar.
#pragma once

#include <QColor>
#include <QPushButton>
#include <QWidget>

#include "ui/PersonalServerScreen.h"

namespace kova {

// Holds one rendered screen; children are placed by hand from the top down.
class PSFlippedView final : public QWidget {
  public:
    explicit PSFlippedView(QWidget* parent = nullptr);
};

// A borderless button in the link colour, 14 points and underlined, with the
// pointing hand over its whole area.
class PSLinkButton final : public QPushButton {
  public:
    explicit PSLinkButton(const QString& text, QWidget* parent = nullptr);
};

// A filled round lamp in one colour.
class PersonalServerLamp final : public QWidget {
  public:
    PersonalServerLamp(const QColor& color, QWidget* parent = nullptr);
    [[nodiscard]] QColor color() const { return color_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor color_;
};

// The rounded box behind a status panel.
class PersonalServerPanelBox final : public QWidget {
  public:
    explicit PersonalServerPanelBox(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A thin rounded bar filled to `eighths` / 8 in one colour.
class PersonalServerProgressBar final : public QWidget {
  public:
    PersonalServerProgressBar(int eighths, const QColor& color, QWidget* parent = nullptr);
    [[nodiscard]] int eighths() const { return eighths_; }
    [[nodiscard]] QColor color() const { return color_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int eighths_;
    QColor color_;
};

[[nodiscard]] QColor toneColor(PersonalServerTone tone);
// The system accent (selection) colour.
[[nodiscard]] QColor accentColor();

}  // namespace kova
