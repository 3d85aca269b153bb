/*
 * Builds the pop-up's widgets once, then rebuilds its rows and size from the stored server list
 * whenever it is shown or its list changes while visible. Rows refer to entries of items_ by
 * index, so both are replaced together in reload(). A click goes through commit(), which closes
 * the pop-up before reporting the server. The footer is worked out separately from the import and
 * refresh fields, and is laid out again after each rebuild because its text is cut to the label's
 * width.
 */
#include "ui/ServerPicker.h"

#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/Localization.h"
#include "ui/Appearance.h"
#include "ui/PickerColors.h"
#include "ui/PickerRow.h"

namespace kova {

namespace {

QDateTime toDateTime(SystemTime time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// An absent time stays absent, which lets the footer tell "never updated" from a real date.
std::optional<QDateTime> toDateTime(const std::optional<SystemTime>& time) {
    if (!time) return std::nullopt;
    return toDateTime(*time);
}

// The whole list's height, before the pop-up caps it.
int contentHeight(const std::vector<PickerItem>& items) {
    int height = 0;
    for (const auto& item : items) {
        height +=
            std::holds_alternative<PickerHeader>(item) ? kPickerHeaderHeight : kPickerRowHeight;
    }
    return height;
}

// A label's text cut to its width with "…" rather than clipped mid-letter.
void setElidedText(QLabel* label, const QString& text) {
    // The cut uses the label's current font and width, so both must be set before this is called.
    label->setText(QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, label->width()));
    // The tooltip holds the full text only when something was cut off; footerText() relies on
    // this.
    label->setToolTip(label->text() == text ? QString() : text);
}

}  // namespace

// Qt::Popup makes a click outside close the window without going through commit().
ServerPicker::ServerPicker(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setFrameShape(QFrame::StyledPanel);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setWidgetResizable(true);
    list_ = new QWidget;
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(0);
    // The scroll area takes ownership of list_, which was created without a parent.
    scroll_->setWidget(list_);

    auto* separator = new QFrame(this);
    // reload() finds the separator by this name to place it, so the two must match.
    separator->setObjectName(QStringLiteral("footerSeparator"));
    separator->setFixedHeight(1);
    separator->setAutoFillBackground(true);
    QPalette palette = separator->palette();
    palette.setColor(QPalette::Window, picker_separatorColor());
    separator->setPalette(palette);

    footerLabel_ = new QLabel(this);
    // The footer can contain an imported file's name, which must not be read as rich text.
    footerLabel_->setTextFormat(Qt::PlainText);
    footerLabel_->setFont(systemFont(kFontPointSize));
    setTextColor(footerLabel_, kova_secondaryLabelColor());

    refreshButton_ = new QToolButton(this);
    refreshButton_->setText(QStringLiteral("↻"));
    refreshButton_->setAutoRaise(true);
    refreshButton_->setFont(systemFont(kFontPointSize));
    refreshButton_->setToolTip(QString::fromStdString(L("Refresh server list")));
    QObject::connect(refreshButton_, &QToolButton::clicked, this, [this] { refreshClicked(); });
}

void ServerPicker::showRelativeToView(QWidget* anchor, const ServerList& servers,
                                      const std::optional<long long>& selectedServerId) {
    // The selection and rows are stored before reload(), which reads both to build and mark the
    // rows.
    selectedServerId_ = selectedServerId;
    rows_ = servers;
    reload();
    if (anchor) {
        const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
        // Centres the pop-up under the anchor. width() is already right because reload() has fixed
        // the size; without an anchor the position is left alone.
        move(below.x() - width() / 2, below.y());
    }
    show();
}

void ServerPicker::updateServers(const ServerList& servers) {
    rows_ = servers;
    // While hidden only the list is stored, and items_ keeps its earlier content; showing the
    // picker rebuilds it.
    if (isVisible()) reload();
}

void ServerPicker::setUpdatedAt(std::optional<SystemTime> date, bool refreshing) {
    // An imported file name takes precedence in the footer, so it has to go before an update time
    // can be seen.
    importedFileName_.reset();
    updatedAt_ = date;
    refreshing_ = refreshing;
    updateFooter();
}

void ServerPicker::setImportedFrom(const std::string& fileName, std::optional<SystemTime> date) {
    importedFileName_ = fileName;
    importedDate_ = date;
    // An import ends the "Updating…" state, which would otherwise return once the file name is
    // reset.
    refreshing_ = false;
    updateFooter();
}

int ServerPicker::listHeight() const {
    return pickerListHeight(items_.items);
}

void ServerPicker::reload() {
    items_ = groupPickerItems(rows_);
    // Empties the layout from the front. The layout does not own its widgets, so each is deleted
    // along with its item; the closing stretch has no widget, and deleting null is harmless.
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (std::size_t i = 0; i < items_.items.size(); ++i) {
        const int index = static_cast<int>(i);
        if (const auto* header = std::get_if<PickerHeader>(&items_.items[i])) {
            auto* cell = new QWidget;
            cell->setFixedSize(kPickerWidth, kPickerHeaderHeight);
            auto* label =
                new QLabel(QLocale().toUpper(QString::fromStdString(header->title)), cell);
            label->setObjectName(QStringLiteral("header"));
            label->setGeometry(12, 4, kPickerWidth - 24, 20);
            label->setFont(systemFont(kFontPointSize, QFont::DemiBold));
            // Comes after the geometry and font, as the cut depends on them.
            setElidedText(label, label->text());
            setTextColor(label, kova_secondaryLabelColor());
            listLayout_->addWidget(cell);
            continue;
        }
        auto* row = new PickerRow(std::get<ServerRecord>(items_.items[i]),
                                  pickerRowSelected(items_, index, selectedServerId_));
        // The index stays valid because these rows are deleted whenever items_ is rebuilt.
        row->onClick = [this, index](const ServerRecord&) { commit(index); };
        listLayout_->addWidget(row);
    }
    // Takes up spare height so that the rows stay packed at the top.
    listLayout_->addStretch();

    const int height = listHeight();
    // A list that scrolls gets its bar beside the rows, never over their meters and ends.
    const bool scrolls = contentHeight(items_.items) > height;
    // The bar is forced on or off to agree with the width reserved for it below.
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const int barWidth = scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    const int width = kPickerWidth + barWidth;
    // Everything sits inside the pop-up's frame, which stays visible around it.
    const int frame = frameWidth();
    // The 40 is the footer's height. With a frame of 1 and a list of 200, the pop-up is 242 high.
    setFixedSize(width + 2 * frame, height + 40 + 2 * frame);
    scroll_->setGeometry(frame, frame, width, height);
    // Bottom-up positions of the footer: separator at 28, label at (12, 5), button at 2 from
    // the bottom and 12 from the right.
    const int bottom = frame + height + 40;
    findChild<QFrame*>(QStringLiteral("footerSeparator"))
        ->setGeometry(frame, bottom - 29, width, 1);
    // Qt counts y from the top, so an offset from the bottom also subtracts the widget's own
    // height. The label ends at width - 40, leaving 4 before the button at width - 36.
    footerLabel_->setGeometry(frame + 12, bottom - 5 - 18, width - 52, 18);
    refreshButton_->setGeometry(frame + width - 36, bottom - 2 - 24, 24, 24);
    // Last, so that the text is cut to the label's new width.
    updateFooter();
}

void ServerPicker::updateFooter() {
    const PickerFooter footer =
        pickerFooter(importedFileName_, toDateTime(importedDate_), refreshing_,
                     toDateTime(updatedAt_), QDateTime::currentDateTime());
    setElidedText(footerLabel_, footer.text);
    refreshButton_->setHidden(footer.refreshHidden);
    refreshButton_->setEnabled(footer.refreshEnabled);
}

QString ServerPicker::footerText() const {
    return footerLabel_->toolTip().isEmpty() ? footerLabel_->text() : footerLabel_->toolTip();
}

QScrollArea& ServerPicker::scrollArea() {
    return *scroll_;
}

QLabel& ServerPicker::footerLabel() {
    return *footerLabel_;
}

void ServerPicker::refreshClicked() {
    // Without a handler nothing would end the refreshing state, so it is not entered.
    if (!onRefresh_) return;
    // Set before the handler runs, so that a result it reports at once through setUpdatedAt() is
    // not overwritten.
    refreshing_ = true;
    updateFooter();
    onRefresh_();
}

void ServerPicker::commit(int index) {
    if (index < 0 || index >= static_cast<int>(items_.items.size())) return;
    const auto* server = std::get_if<ServerRecord>(&items_.items[static_cast<std::size_t>(index)]);
    if (!server) return;
    // A copy, since onSelect_ may lead to a rebuild that replaces items_ and leaves the pointer
    // into it dangling.
    const ServerRecord chosen = *server;
    selectedServerId_ = chosen->id;
    // Closed first, so that a warning the choice brings up is not behind the pop-up.
    close();
    if (onSelect_) onSelect_(chosen);
}

std::vector<PickerRow*> ServerPicker::rowWidgets() const {
    std::vector<PickerRow*> rows;
    for (int i = 0; i < listLayout_->count(); ++i) {
        // Header cells fail the cast, and so does the stretch, whose widget is null.
        if (auto* row = dynamic_cast<PickerRow*>(listLayout_->itemAt(i)->widget())) {
            rows.push_back(row);
        }
    }
    return rows;
}

std::vector<QLabel*> ServerPicker::headerLabels() const {
    std::vector<QLabel*> labels;
    for (QLabel* label : list_->findChildren<QLabel*>(QStringLiteral("header"))) {
        labels.push_back(label);
    }
    return labels;
}

}  // namespace kova
