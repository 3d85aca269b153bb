/*
 * Turns an alert's description into a Qt message box and the user's answer back into a response.
 * `build` assembles the box; `runModalInFront` shows it, waits in a nested event loop and then
 * reads the result from the same box. The two are tied by names: each button carries its index in
 * the "kovaIndex" property, and the text field is found again as "alertTextField", so a name
 * changed in one place must change in the other.
 */
#include "ui/QtAlertPresenter.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "core/Localization.h"
#include "ui/Appearance.h"
#include "ui/DrawnSymbols.h"
#include "ui/QtText.h"

namespace kova {

namespace {

// Warning shares the final return, which also serves a value outside the enum.
QMessageBox::Icon iconFor(AlertStyle style) {
    switch (style) {
        case AlertStyle::Informational:
            return QMessageBox::Information;
        case AlertStyle::Critical:
            return QMessageBox::Critical;
        case AlertStyle::Warning:
            break;
    }
    return QMessageBox::Warning;
}

}  // namespace

std::unique_ptr<QMessageBox> QtAlertPresenter::build(const AlertSpec& alert) {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(iconFor(alert.style));
    if (alert.symbol) {
        const QColor color =
            alert.style == AlertStyle::Critical ? kova_systemRedColor() : kova_labelColor();
        // Takes the place of the standard icon, so it has to come after setIcon, which would
        // overwrite it.
        box->setIconPixmap(tintedSymbol(*alert.symbol, 64, color));
    }
    box->setWindowTitle(qs(alert.title));
    // Titles and texts may carry outside words (server names, error messages).
    box->setTextFormat(Qt::PlainText);
    box->setText(qs(alert.title));
    box->setInformativeText(qs(alert.text));
    // An alert without buttons still needs a way out, so it gets a single "OK" with index 0.
    const std::vector<std::string> buttons =
        alert.buttons.empty() ? std::vector<std::string>{L("OK")} : alert.buttons;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        // All the buttons have the same role, so the role cannot tell which was pressed; the index
        // stored below does.
        QPushButton* button = box->addButton(commandText(buttons[i]), QMessageBox::AcceptRole);
        button->setProperty("kovaIndex", static_cast<int>(i));
        // With a single button, that one is both the default and the Escape answer.
        if (i == 0) box->setDefaultButton(button);
        // Escape and the close box answer with the last button ("Cancel" where there is one).
        if (i + 1 == buttons.size()) box->setEscapeButton(button);
    }
    if (alert.suppressionText) box->setCheckBox(new QCheckBox(commandText(*alert.suppressionText)));

    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    // The extra widgets go into the message box's own grid. If its layout were of another kind,
    // they would be left out and the box would still work.
    if (grid && (alert.textFieldInitial || !alert.accessoryLines.empty() || alert.accessoryLink)) {
        auto* accessory = new QWidget;
        accessory->setObjectName(QStringLiteral("accessory"));
        auto* column = new QVBoxLayout(accessory);
        column->setContentsMargins(0, 0, 0, 0);
        if (alert.textFieldInitial) {
            auto* field = new QLineEdit(qs(*alert.textFieldInitial));
            field->setObjectName(QStringLiteral("alertTextField"));
            if (alert.textFieldPlaceholder)
                field->setPlaceholderText(qs(*alert.textFieldPlaceholder));
            field->setMinimumWidth(240);
            column->addWidget(field);
        }
        for (const std::string& text : alert.accessoryLines) {
            auto* label = new QLabel(qs(text));
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignHCenter);
            column->addWidget(label);
        }
        if (alert.accessoryLink) {
            auto* link = new QPushButton(commandText(alert.accessoryLink->text));
            link->setObjectName(QStringLiteral("accessoryLink"));
            link->setFlat(true);
            link->setCursor(Qt::PointingHandCursor);
            // An auto-default button with the focus becomes the dialog's default, and Return would
            // then follow the link.
            link->setAutoDefault(false);
            QFont font = link->font();
            font.setUnderline(true);
            link->setFont(font);
            setTextColor(link, kova_linkColor());
            // Activating the link leaves the alert open.
            QObject::connect(link, &QPushButton::clicked, link,
                             [activate = alert.accessoryLink->activate] {
                                 // The closure holds its own copy of the callback; an empty one
                                 // makes the link do nothing.
                                 if (activate) activate();
                             });
            column->addWidget(link, 0, Qt::AlignHCenter);
        }
        // A new row below the existing ones, across all columns. The layout gives the accessory to
        // the box, which deletes it with everything in it.
        grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box;
}

AlertResponse QtAlertPresenter::runModalInFront(const AlertSpec& alert) {
    const std::unique_ptr<QMessageBox> box = build(alert);
    box->setWindowModality(Qt::ApplicationModal);
    // Shown before `exec`, so that raising and activating act on a visible window.
    box->show();
    box->raise();
    box->activateWindow();
    box->exec();
    AlertResponse response;
    // Used when the box closes with no clicked button: the last index, as for Escape. Three
    // buttons give 2, and an empty list gives 0 rather than -1.
    response.button = std::max<int>(0, static_cast<int>(alert.buttons.size()) - 1);
    if (QAbstractButton* clicked = box->clickedButton()) {
        response.button = clicked->property("kovaIndex").toInt();
    }
    if (QCheckBox* check = box->checkBox()) response.suppressionChecked = check->isChecked();
    // Found only if the alert asked for a text field; otherwise the response's text is left as it
    // was.
    if (auto* field = box->findChild<QLineEdit*>(QStringLiteral("alertTextField"))) {
        response.fieldText = field->text().toStdString();
    }
    return response;
}

}  // namespace kova
