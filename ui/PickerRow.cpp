/*
 * Draws one server of the picker by hand and reports clicks on it. The row holds its own record
 * and a selected flag, both set at construction; only the hover flag changes later, and a change
 * asks for a repaint. paintEvent takes its texts, bar colours and load width from the small const
 * methods, which work them out afresh from the record, so what they return is what appears on the
 * screen.
 */
#include "ui/PickerRow.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "core/Localization.h"
#include "discovery/ServerDisplay.h"
#include "ui/Appearance.h"
#include "ui/PickerColors.h"
#include "ui/ServerPickerModel.h"

namespace kova {

namespace {

// Three bars of 3.5 set 6 apart: 2 * 6 + 3.5 = 15.5. The height is that of the tallest bar.
constexpr double kMeterWidth = 15.5;
constexpr double kMeterHeight = 12;

}  // namespace

PickerRow::PickerRow(ServerRecord server, bool selected, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), selected_(selected) {
    // paintEvent places its lines at constant heights, so a layout must not stretch or squeeze the
    // row.
    setFixedSize(kPickerWidth, kPickerRowHeight);
    setAttribute(Qt::WA_Hover);
    setMouseTracking(true);
}

void PickerRow::setHovered(bool hovered) {
    // Repeated enter or leave reports cost no repaint.
    if (hovered_ == hovered) return;
    hovered_ = hovered;
    update();
}

void PickerRow::enterEvent(QEnterEvent*) {
    setHovered(true);
}

void PickerRow::leaveEvent(QEvent*) {
    setHovered(false);
}

// A click counts on release, and only if the pointer is still inside the row, so dragging off the
// row before letting go cancels it.
void PickerRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        onClick) {
        // The handler gets a reference to the row's own record, which is valid only as long as the
        // row lives.
        onClick(server_);
    }
}

QString PickerRow::titleText() const {
    std::string title = KOVAServerDisplayTitle(server_);
    if (server_->censored) title += "  ⚠";
    return QString::fromStdString(title);
}

QString PickerRow::secondLineText() const {
    // Being unreachable hides the load even when the record carries one. With no load known the
    // text is empty; a load of 42 reads "42%".
    if (server_.access == AccessClass::Unreachable) return QString::fromStdString(L("unreachable"));
    if (!server_->load) return {};
    return QString::fromStdString(format("%lld%%", *server_->load));
}

std::array<QColor, 3> PickerRow::accessBarColors() const {
    const QColor track = picker_trackColor();
    switch (server_.access) {
        case AccessClass::Unreachable:
            return {picker_redColor(), picker_redColor(), picker_redColor()};
        case AccessClass::Weak:
        case AccessClass::Fair:
        case AccessClass::Good: {
            // The enum's number less one is the count of green bars, filled from the left: a value
            // of 3 gives two green and one track. These three classes must stay numbered within 1
            // to 4, or the loop would run past the array.
            const int green = static_cast<int>(server_.access) - 1;
            std::array<QColor, 3> bars{track, track, track};
            for (int i = 0; i < green; ++i) bars[static_cast<std::size_t>(i)] = picker_greenColor();
            return bars;
        }
        // Other access classes show an empty meter, not a red one.
        default:
            return {track, track, track};
    }
}

QColor PickerRow::loadBarColor() const {
    // A load of zero gets no bar, though secondLineText still gives its "0%".
    if (server_.access == AccessClass::Unreachable || !server_->load || *server_->load <= 0) {
        return {};
    }
    switch (loadLevel(*server_->load)) {
        case LoadLevel::Low:
            return picker_greenColor();
        case LoadLevel::Medium:
            return picker_orangeColor();
        case LoadLevel::High:
            break;
    }
    return picker_redColor();
}

double PickerRow::loadBarDrawnWidth() const {
    // A valid colour implies that a load is present, so the dereference relies on the checks in
    // loadBarColor.
    return loadBarColor().isValid() ? loadBarWidth(*server_->load) : 0.0;
}

void PickerRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const QRectF background = QRectF(rect()).adjusted(6, 2, -6, -2);
    // Selection wins: a selected row under the pointer keeps its accent background and gets no
    // hover tint.
    if (selected_) {
        QColor color = picker_accentColor();
        color.setAlphaF(0.16f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(background, 6, 6);
    } else if (hovered_) {
        QColor color = kova_labelColor();
        color.setAlphaF(0.06f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(background, 6, 6);
    }
    const bool unreachable = server_.access == AccessClass::Unreachable;
    const QColor text = unreachable ? kova_secondaryLabelColor() : kova_labelColor();

    // Access meter: three bars standing on the bottom edge.
    const QRectF meter(w - 27.5, 8, kMeterWidth, kMeterHeight);
    const auto bars = accessBarColors();
    const double heights[] = {5, 8.5, 12};
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        const double h = heights[i];
        painter.setBrush(bars[static_cast<std::size_t>(i)]);
        // The bars share the bottom edge at 8 + 12 = 20 and differ in their tops: the first, 5
        // high, starts at 15, the last at 8.
        painter.drawRoundedRect(QRectF(meter.left() + i * 6, meter.bottom() - h, 3.5, h), 1.25,
                                1.25);
    }

    // Latency, right-aligned before the meter.
    QFont latencyFont = systemFont(kFontPointSize, QFont::Medium);
    latencyFont.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    // Ends 8 before the meter, at w - 35.5, and starts 58 further left, at w - 93.5.
    const QRectF latencyBox(w - 27.5 - 8 - 58, 5, 58, 18);
    painter.setFont(latencyFont);
    painter.setPen(text);
    painter.drawText(latencyBox, Qt::AlignRight | Qt::AlignVCenter,
                     QString::fromStdString(latencyText(server_.rtt)));

    // Flag and title.
    painter.setFont(systemFont(kFontPointSize));
    painter.drawText(QRectF(12, 5, 24, 19), Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromStdString(KOVAFlagForCountryCode(server_->country.value_or(""))));
    // From the title's left edge at 38 to 8 before the latency box. At a width of 300 that is
    // 206.5 - 8 - 38 = 160.5; the floor of 20 keeps a narrow row from giving a negative width.
    const double titleWidth = std::max(20.0, latencyBox.left() - 8 - 38);
    const QFont titleFont =
        selected_ ? systemFont(kFontPointSize, QFont::DemiBold) : systemFont(kFontPointSize);
    painter.setFont(titleFont);
    painter.setPen(selected_ ? picker_accentColor() : text);
    // Measured with the same font that draws it, since the bolder selected title is wider and is
    // cut earlier.
    const QString title = QFontMetrics(titleFont).elidedText(titleText(), Qt::ElideRight,
                                                             static_cast<int>(titleWidth));
    painter.drawText(QRectF(38, 4, titleWidth, 19), Qt::AlignLeft | Qt::AlignVCenter, title);

    // Second line: "unreachable", or the load bar and its figure.
    painter.setFont(systemFont(kFontPointSize));
    if (unreachable) {
        painter.setPen(picker_redColor());
        painter.drawText(QRectF(w - 12 - 110, 25, 110, 18), Qt::AlignRight | Qt::AlignVCenter,
                         secondLineText());
        // An unreachable row shows neither load bar nor track.
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(picker_trackColor());
    // The track is drawn even when no load is known; the bar then covers it from the same left
    // edge.
    painter.drawRoundedRect(QRectF(38, 31, 64, 5), 2.5, 2.5);
    if (const QColor bar = loadBarColor(); bar.isValid()) {
        painter.setBrush(bar);
        painter.drawRoundedRect(QRectF(38, 31, loadBarDrawnWidth(), 5), 2.5, 2.5);
    }
    if (server_->load) {
        painter.setPen(kova_secondaryLabelColor());
        painter.drawText(QRectF(110, 24, 60, 18), Qt::AlignLeft | Qt::AlignVCenter,
                         secondLineText());
    }
}

}  // namespace kova
