// The main window's on/off switch: a 100 × 50 rounded track with a 44-point white
// knob held 3 points from the left edge when off and from the right edge when on.
// The knob slides in 0.2 s and the track changes colour in 0.25 s when animated.
// The switch decides nothing: it reports each press-and-release with the horizontal
// travel, and the window applies its rules.
#pragma once

#include <QColor>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

namespace kova {

class ToggleSwitch final : public QWidget {
  public:
    static constexpr int kTrackWidth = 100;
    static constexpr int kTrackHeight = 50;
    static constexpr int kKnobSize = 44;
    static constexpr int kInset = 3;
    static constexpr int kKnobAnimationMs = 200;
    static constexpr int kTrackAnimationMs = 250;

    explicit ToggleSwitch(QWidget* parent = nullptr);

    // Called when the mouse is released after a press on the switch, with the
    // horizontal travel in points (0 for a plain click).
    std::function<void(double dx)> onRelease;

    void setOn(bool on, bool animated);
    void setTrackColor(const QColor& color, bool animated);
    [[nodiscard]] bool isOn() const { return on_; }
    // The colour the track shows once any animation ends.
    [[nodiscard]] QColor trackColor() const { return trackTarget_; }
    // The knob's left edge as drawn now.
    [[nodiscard]] double knobX() const { return knobX_; }
    // The colour the track is drawn in now.
    [[nodiscard]] QColor drawnTrackColor() const { return track_; }
    [[nodiscard]] bool isAnimating() const;
    // Runs the knob and track animations to their ends at once, as they would be drawn
    // when over (pictures of the window show the switch at rest).
    void finishAnimations();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    static double knobXFor(bool on);

    bool on_ = false;
    double knobX_;
    QColor track_;
    QColor trackTarget_;
    QVariantAnimation knobAnimation_;
    QVariantAnimation trackAnimation_;
    std::optional<double> pressX_;
};

}  // namespace kova
