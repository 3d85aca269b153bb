/*
 * Builds the settings window, fills it from the stored values and passes the user's actions on to
 * the ports. The constructor creates the controls before it loads values into them; a show from
 * hidden then reloads just the split-tunnel part, whose handlers are in
 * ui/SettingsWindowSplit.cpp. The check boxes, the language list and the segments are connected to
 * signals that Qt sends for clicks and choices but not for setChecked() or setCurrentIndex(), so
 * loading values runs no handler. The close box, the close key and a profile import all end in
 * closeEvent(), which may refuse.
 */
#include "ui/SettingsWindowController.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/Localization.h"
#include "split_tunnel/LanguageSetting.h"
#include "ui/Appearance.h"
#include "ui/QtText.h"

namespace kova {

namespace {

// Plain text keeps markup characters from being read as rich text. The layout a label is added to
// gives it its parent.
QLabel* secondaryLabel(const std::string& text) {
    auto* label = new QLabel(qs(text));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextColor(label, kova_secondaryLabelColor());
    return label;
}

}  // namespace

// ports_ holds references, so the objects behind them must outlive the window.
SettingsWindowController::SettingsWindowController(SettingsWindowPorts ports)
    : QWidget(nullptr), ports_(std::move(ports)) {
    setWindowTitle(qs(L("Settings")));
    setFixedSize(kWidth, kHeight);
    // Titled and closable; a window that cannot grow offers no maximise button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The content's font is the window's, so that one adjustment reaches every control.
    setFont(QApplication::font());
    buildViews();
    KOVAApplyFontSize(this);
    loadSettings();
    if (QScreen* screen = QApplication::primaryScreen()) {
        // Subtracting the window's own centre turns the screen's centre into a top-left corner.
        // With an available area of 1920 by 1040 at the origin, (959, 519) less (209, 282) puts
        // the window at (750, 237).
        move(screen->availableGeometry().center() - rect().center());
    }
}

SettingsWindowController::~SettingsWindowController() = default;

// Rows are added from top to bottom. Controls are made without a parent: adding them to a layout
// under this window makes the window their owner, so the raw pointers kept as members are never
// deleted by hand.
void SettingsWindowController::buildViews() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(6);

    startAtLoginCheckbox_ = new QCheckBox(commandText(L("Start with Linux")));
    QObject::connect(startAtLoginCheckbox_, &QCheckBox::clicked, this,
                     [this] { startAtLoginChanged(); });
    column->addWidget(startAtLoginCheckbox_);

    autoConnectCheckbox_ = new QCheckBox(commandText(L("Connect automatically")));
    QObject::connect(autoConnectCheckbox_, &QCheckBox::clicked, this,
                     [this] { autoConnectChanged(); });
    column->addWidget(autoConnectCheckbox_);

    auto* lanRow = new QHBoxLayout;
    lanRow->setSpacing(6);
    localNetworkCheckbox_ = new QCheckBox(commandText(L("Local network access")));
    localNetworkCheckbox_->setToolTip(qs(LocalNetworkAccess::lanHintText()));
    QObject::connect(localNetworkCheckbox_, &QCheckBox::clicked, this,
                     [this] { localNetworkChanged(); });
    localNetworkHelpButton_ = new QToolButton;
    localNetworkHelpButton_->setText(QStringLiteral("?"));
    localNetworkHelpButton_->setAccessibleName(qs(L("Help")));
    localNetworkHelpButton_->setFixedSize(22, 22);
    localNetworkHelpButton_->setFocusPolicy(Qt::NoFocus);
    localNetworkHelpButton_->setStyleSheet(
        QStringLiteral("QToolButton { border: 1px solid palette(mid); border-radius: 11px; "
                       "background: palette(button); }"
                       "QToolButton:pressed { background: palette(midlight); }"));
    QObject::connect(localNetworkHelpButton_, &QToolButton::clicked, this,
                     [this] { showLocalNetworkHelp(); });
    lanRow->addWidget(localNetworkCheckbox_);
    lanRow->addWidget(localNetworkHelpButton_);
    lanRow->addStretch();
    column->addLayout(lanRow);
    column->addSpacing(6);

    auto* languageRow = new QHBoxLayout;
    languageRow->setSpacing(8);
    auto* languageLabel = secondaryLabel(L("Language:"));
    languageLabel->setWordWrap(false);
    languagePopup_ = new QComboBox;
    // The position is the value: languagePopupIndex() picks the row to show and
    // kova::languageChanged() gets the row chosen, so the order here must match both.
    languagePopup_->addItem(qs(L("System")));
    languagePopup_->addItem(qs(L("English")));
    // The language's own name, the same in every language.
    languagePopup_->addItem(QStringLiteral("Русский"));
    QObject::connect(languagePopup_, &QComboBox::activated, this, [this] { languageChanged(); });
    languageRow->addWidget(languageLabel);
    languageRow->addWidget(languagePopup_);
    languageRow->addStretch();
    column->addLayout(languageRow);
    column->addWidget(secondaryLabel(L("Language change requires app restart")));
    column->addSpacing(6);

    auto* importRow = new QHBoxLayout;
    importButton_ = new QPushButton(commandText(L("Import Profile…")));
    importButton_->setAutoDefault(false);
    QObject::connect(importButton_, &QPushButton::clicked, this,
                     [this] { importProfileClicked(); });
    importRow->addWidget(importButton_);
    importRow->addStretch();
    column->addLayout(importRow);
    column->addWidget(secondaryLabel(L("Load a server profile file (.kova or .ovpn)")));
    column->addSpacing(4);

    column->addWidget(separatorLine());
    column->addSpacing(4);

    splitEnableToggle_ = new QCheckBox(commandText(L("Split tunneling")));
    splitEnableToggle_->setFont(systemFont(kFontPointSize, QFont::Bold));
    QObject::connect(splitEnableToggle_, &QCheckBox::clicked, this,
                     [this] { splitEnableToggled(); });
    column->addWidget(splitEnableToggle_);

    // Two equal segments, one selected at a time.
    auto* segmentRow = new QHBoxLayout;
    segmentRow->setSpacing(0);
    splitModeControl_ = new QButtonGroup(this);
    // Checking one segment clears the other, so segmentMode() can tell the mode from segment 1
    // alone.
    splitModeControl_->setExclusive(true);
    const std::string titles[2] = {L("All except listed"), L("Only listed")};
    for (int i = 0; i < 2; ++i) {
        segments_[i] = new QPushButton(commandText(titles[i]));
        segments_[i]->setCheckable(true);
        segments_[i]->setAutoDefault(false);
        segments_[i]->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        splitModeControl_->addButton(segments_[i], i);
        segmentRow->addWidget(segments_[i], 1);
    }
    segments_[0]->setChecked(true);
    QObject::connect(splitModeControl_, &QButtonGroup::idClicked, this,
                     [this] { splitModeChanged(); });
    column->addLayout(segmentRow);

    splitInstrLabel_ = secondaryLabel("");
    column->addWidget(splitInstrLabel_);

    // Plain text only, kept exactly as typed (Qt substitutes no quotes or dashes and
    // corrects no spelling); wraps to its width, the vertical scroller only when needed.
    splitTextView_ = new QPlainTextEdit;
    splitTextView_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    splitTextView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    splitTextView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    splitTextView_->setFrameShape(QFrame::StyledPanel);
    // Entries never hold a tab: Tab moves on, so the keyboard can leave the editor.
    splitTextView_->setTabChangesFocus(true);
    // Unlike the signals above, textChanged is also sent when the program sets the text, so
    // setEditorText() blocks it.
    QObject::connect(splitTextView_, &QPlainTextEdit::textChanged, this,
                     [this] { textDidChange(); });
    // The one stretched item in the column: the editor takes the height the other rows leave, and
    // gives some up when the instruction above wraps onto more lines.
    column->addWidget(splitTextView_, 1);

    splitStatusLabel_ = secondaryLabel("");
    splitStatusLabel_->setWordWrap(false);
    column->addWidget(splitStatusLabel_);

    auto* buttonRow = new QHBoxLayout;
    splitLoadButton_ = new QPushButton(commandText(L("Curated")));
    splitLoadButton_->setAutoDefault(false);
    QObject::connect(splitLoadButton_, &QPushButton::clicked, this, [this] { loadCuratedList(); });
    splitSaveButton_ = new QPushButton(commandText(L("Save")));
    splitSaveButton_->setAutoDefault(false);
    QObject::connect(splitSaveButton_, &QPushButton::clicked, this, [this] { saveSplitTunnel(); });
    buttonRow->addWidget(splitLoadButton_);
    buttonRow->addStretch();
    buttonRow->addWidget(splitSaveButton_);
    column->addLayout(buttonRow);

    // The desktop's usual way to close a window from the keyboard; it asks as the
    // close box does.
    auto* closeKey = new QShortcut(QKeySequence::Close, this);
    QObject::connect(closeKey, &QShortcut::activated, this, [this] { close(); });
}

void SettingsWindowController::loadSettings() {
    UserDefaults& defaults = ports_.defaults;
    defaults.registerDefaults(Json{{"StartAtLogin", true},
                                   {"AutoConnect", false},
                                   {"LocalNetworkAccess", true},
                                   {"Language", "system"}});
    startAtLoginCheckbox_->setChecked(defaults.boolValue("StartAtLogin"));
    autoConnectCheckbox_->setChecked(defaults.boolValue("AutoConnect"));
    localNetworkCheckbox_->setChecked(ports_.localNetwork.localNetworkAccess());
    languagePopup_->setCurrentIndex(languagePopupIndex(defaults));
    // Settings from before the split modes: a switch that meant the bypass list.
    if (!defaults.contains("SplitTunnelMode") && defaults.boolValue("SplitTunnelEnabled")) {
        // Mode 1 is "All except listed". The test on SplitTunnelMode makes this happen once: with
        // a mode stored, later starts keep it. It must come before reloadSplitControls(), which
        // reads the stored mode.
        defaults.set("SplitTunnelMode", 1);
    }
    reloadSplitControls(false);
}

// The order matters: the controls are set first because the text is chosen by currentMode(), which
// reads them, and the buttons come after the text because they compare it with the stored list.
// buttonsFirst merely swaps the last two updates, which don't depend on each other.
void SettingsWindowController::reloadSplitControls(bool buttonsFirst) {
    syncControlsFromDefaults();
    loadSplitTextForCurrentMode();
    updateSplitModeUI();
    if (buttonsFirst) {
        updateSplitButtons();
        updateSplitStatus();
    } else {
        updateSplitStatus();
        updateSplitButtons();
    }
    if (currentMode() != 0) ports_.lists.refreshCuratedSitesMap();
}

void SettingsWindowController::showWindow() {
    // A window already on screen may hold unsaved edits, which a reload would overwrite; it is
    // just brought to the front.
    if (!isVisible()) reloadSplitControls(true);
    show();
    raise();
    activateWindow();
}

void SettingsWindowController::closeEvent(QCloseEvent* event) {
    // May show a question and wait for its answer. Ignoring the event keeps the window open with
    // its text; accepting it hides the window, since it isn't set to delete itself on close.
    if (!windowShouldClose()) {
        event->ignore();
        return;
    }
    if (helpPopover_) helpPopover_->hide();
    event->accept();
}

void SettingsWindowController::startAtLoginChanged() {
    // Qt changes the check state before it sends clicked, so isChecked() is already the new value.
    ports_.loginItem.startAtLoginChanged(startAtLoginCheckbox_->isChecked());
}

void SettingsWindowController::autoConnectChanged() {
    ports_.loginItem.autoConnectChanged(autoConnectCheckbox_->isChecked());
}

void SettingsWindowController::localNetworkChanged() {
    ports_.localNetwork.localNetworkChanged(localNetworkCheckbox_->isChecked());
}

void SettingsWindowController::languageChanged() {
    // The qualifier is needed: inside this method the plain name finds the member function, which
    // takes no arguments.
    kova::languageChanged(ports_.defaults, languagePopup_->currentIndex());
}

void SettingsWindowController::importProfileClicked() {
    // Calling an empty std::function throws, so a missing import is skipped; the window is asked
    // to close either way.
    if (ports_.loadProfileFromFile) ports_.loadProfileFromFile();
    // Through the close request, so that unsaved list edits are not dropped unasked.
    close();
}

QWidget* SettingsWindowController::localNetworkHelpPopover() const {
    return helpPopover_ && helpPopover_->isVisible() ? helpPopover_.get() : nullptr;
}

void SettingsWindowController::showLocalNetworkHelp() {
    if (helpPopover_ && helpPopover_->isVisible()) {
        helpPopover_->hide();
        return;
    }
    // The frame has two owners, the Qt parent and the unique_ptr. That works because members are
    // destroyed before the QWidget base: the frame leaves its parent's children when the
    // unique_ptr deletes it, so it is deleted once.
    if (!helpPopover_) {
        // A popup closes when the user clicks elsewhere; a click on the help button that
        // closes it is not replayed, so that it does not open the hint again.
        helpPopover_ = std::make_unique<QFrame>(this, Qt::Popup);
        helpPopover_->setAttribute(Qt::WA_NoMouseReplay);
        helpPopover_->setFrameShape(QFrame::StyledPanel);
        auto* layout = new QVBoxLayout(helpPopover_.get());
        layout->setContentsMargins(kHelpInset, kHelpInset, kHelpInset, kHelpInset);
        auto* label = new QLabel(qs(LocalNetworkAccess::lanHintText()));
        label->setObjectName(QStringLiteral("lanHint"));
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        label->setFont(systemFont(kFontPointSize));
        label->setFixedWidth(kHelpWidth);
        // A wrapped label's height depends on its width and font, so it is worked out after both
        // are set. The popup then comes to 280 plus twice 12, or 304 pixels wide, and the frame's
        // border.
        label->setFixedHeight(label->heightForWidth(kHelpWidth));
        layout->addWidget(label);
        helpPopover_->adjustSize();
    }
    // Anchored under the help button, its left edge on the button's.
    const QPoint anchor =
        localNetworkHelpButton_->mapToGlobal(QPoint(0, localNetworkHelpButton_->height() + 4));
    // Popups are placed in screen coordinates, and the window may have moved, so the place is
    // worked out at each show: 26 pixels below the button's top, its height of 22 plus a gap of 4.
    helpPopover_->move(anchor);
    helpPopover_->show();
}

}  // namespace kova
