/*
 * Lays out the window's screens by hand, without Qt layouts. `y_` is the shared cursor: each piece
 * is placed at it and moves it down by its own height and a gap, so the order of calls is the
 * order on screen. Screens create their footer buttons early but only park them in the window's
 * pending fields; addFooter positions them last, once the content height is known. Widgets belong
 * to the view, while clicks go to methods of the window.
 */
#include <QButtonGroup>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <algorithm>

#include "core/Localization.h"
#include "ui/Appearance.h"
#include "ui/DrawnSymbols.h"
#include "ui/PersonalServerScreenBuilder.h"
#include "ui/PersonalServerWidgets.h"
#include "ui/PersonalServerWindowController.h"
#include "ui/QtText.h"
#include "ui/Spinner.h"

namespace kova {

namespace {

using Window = PersonalServerWindowController;
constexpr int kLeft = Window::kMargin;
constexpr int kWidth = Window::kPanelWidth;
// Also the least width of panel buttons, as button() makes both kinds.
constexpr int kFooterButtonMinWidth = 74;

QFont bodyFont() {
    return systemFont(kFontPointSize);
}
QFont semibold(int points) {
    return systemFont(points, QFont::DemiBold);
}
QFont titleFont() {
    return semibold(18);
}
// The label colour at 45% opacity, so it follows whatever kova_labelColor() returns.
QColor tertiaryColor() {
    QColor color = kova_labelColor();
    color.setAlphaF(0.45f);
    return color;
}

}  // namespace

PersonalServerScreenBuilder::PersonalServerScreenBuilder(PersonalServerWindowController& window,
                                                         PSFlippedView& view)
    : window_(window), view_(view), y_(Window::kMargin) {}

// Call it once per builder and view: `y_` is not reset, so a second call would continue below the
// first. The pending footer fields have to be null on entry, because a screen sets only the ones
// it uses and addFooter places whatever it finds there. The result includes the bottom margin.
int PersonalServerScreenBuilder::build(PersonalServerScreen screen) {
    // The setup screen has an editable name field instead, so the row with its rename button would
    // repeat it.
    if (screen != PersonalServerScreen::Setup) addIdentityRow();
    // Without a default case, compilers can warn when a new screen is added but not handled here.
    switch (screen) {
        case PersonalServerScreen::Setup:
            addSetupScreen();
            break;
        case PersonalServerScreen::Progress:
            addProgressScreen();
            break;
        case PersonalServerScreen::Busy:
            addBusyScreen();
            break;
        case PersonalServerScreen::Stopped:
            addStoppedScreen();
            break;
        case PersonalServerScreen::Running:
            addRunningScreen();
            break;
        case PersonalServerScreen::Conflict:
            addConflictScreen();
            break;
        case PersonalServerScreen::Error:
            addErrorScreen();
            break;
    }
    addFooter();
    return y_ + Window::kMargin;
}

// ---- Pieces ----

QLabel* PersonalServerScreenBuilder::placeText(const QString& text, const QFont& font,
                                               const QColor& color, int x, int y, int width,
                                               const char* name) {
    // Places the label where told and leaves `y_` alone, for text beside a symbol or inside a
    // panel; addText is the version that moves the cursor.
    auto* label = new QLabel(&view_);
    // Names, addresses and error messages come from outside: never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(true);
    setTextColor(label, color);
    if (name) label->setObjectName(QString::fromLatin1(name));
    // Has to come after text, font and word wrap, since the wrapped height depends on all three.
    label->setGeometry(x, y, width, label->heightForWidth(width));
    return label;
}

QLabel* PersonalServerScreenBuilder::addText(const QString& text, const QFont& font,
                                             const QColor& color, int gapAfter, const char* name) {
    QLabel* label = placeText(text, font, color, kLeft, y_, kWidth, name);
    // Adds the real wrapped height, so longer translations push the following pieces down rather
    // than overlap them.
    y_ += label->height() + gapAfter;
    return label;
}

void PersonalServerScreenBuilder::addLink(const QString& text,
                                          void (PersonalServerWindowController::*action)()) {
    auto* link = new PSLinkButton(text, &view_);
    link->move(kLeft, y_);
    // The window is the connection's context object, so Qt drops the connection when the window is
    // destroyed and the captured pointer isn't used after that.
    QObject::connect(link, &QPushButton::clicked, &window_,
                     [w = &window_, action] { (w->*action)(); });
    // Adds no gap of its own; callers that continue below add theirs.
    y_ += link->height();
}

QPushButton* PersonalServerScreenBuilder::button(const QString& text,
                                                 void (PersonalServerWindowController::*action)(),
                                                 bool isDefault, const char* name) {
    auto* button = new QPushButton(text, &view_);
    button->setFont(bodyFont());
    // In a dialog, push buttons become automatic defaults and could take the Enter key when
    // focused. Turning that off leaves Enter to the button given `isDefault`.
    button->setAutoDefault(false);
    button->setDefault(isDefault);
    if (name) button->setObjectName(QString::fromLatin1(name));
    // Measured after the font is set. A hint of 60 becomes 74 wide, while 110 stays 110. The
    // position is left to the caller.
    button->resize(std::max(kFooterButtonMinWidth, button->sizeHint().width()),
                   button->sizeHint().height());
    // A null action makes a button that does nothing, as the conflict screen's disabled Start
    // needs.
    if (action) {
        QObject::connect(button, &QPushButton::clicked, &window_,
                         [w = &window_, action] { (w->*action)(); });
    }
    return button;
}

QPushButton* PersonalServerScreenBuilder::greenButton(
    const QString& text, void (PersonalServerWindowController::*action)(), bool isDefault,
    const char* name) {
    QPushButton* start = button(text, action, isDefault, name);
    // Changes a copy of this button's own palette, so other buttons keep their colours.
    QPalette palette = start->palette();
    palette.setColor(QPalette::Button, kova_connectedGreen());
    palette.setColor(QPalette::ButtonText, Qt::white);
    start->setPalette(palette);
    return start;
}

// Text is measured first and the box sized around it, because the height depends on how the lines
// wrap beside the optional button. That button has to be sized already, as button() leaves it.
void PersonalServerScreenBuilder::addPanel(const Panel& panel) {
    constexpr int kPad = 14;
    constexpr int kTextX = 36;
    auto* box = new PersonalServerPanelBox(&view_);
    box->setObjectName(QStringLiteral("statusPanel"));
    int textWidth = kWidth - kTextX - kPad;
    // Padding, text offset, gap and a 74-wide button take 36 + 14 + 10 + 74, leaving kWidth − 134
    // for the text.
    if (panel.button) textWidth -= panel.button->width() + 10;
    // kTextX and kPad are offsets within the panel, not the view, since the label is handed to the
    // box next.
    QLabel* title = placeText(panel.title, semibold(kFontPointSize), kova_labelColor(), kTextX,
                              kPad, textWidth, "panelTitle");
    title->setParent(box);
    QLabel* line = placeText(panel.line, systemFont(13), kova_secondaryLabelColor(), kTextX,
                             title->geometry().bottom() + 3, textWidth, "panelLine");
    line->setParent(box);
    // QRect::bottom() is the last row inside, hence the + 1. With an 18-high title at 14, the line
    // starts at 34; if it is 16 high, its bottom is 49 and the panel becomes 64 high.
    const int height = std::max(56, line->geometry().bottom() + 1 + kPad);
    box->setGeometry(kLeft, y_, kWidth, height);
    // Lamp and spinner are centred on the title, not on the whole panel, so a long wrapped line
    // doesn't pull them down.
    const int titleMiddle = kPad + title->height() / 2;
    if (panel.lamp) {
        auto* lamp = new PersonalServerLamp(*panel.lamp, box);
        lamp->setObjectName(QStringLiteral("panelLamp"));
        lamp->move(kPad + 1, titleMiddle - lamp->height() / 2);
    } else {
        auto* spinner = new Spinner(box);
        spinner->setObjectName(QStringLiteral("panelSpinner"));
        spinner->move(kPad - 2, titleMiddle - spinner->height() / 2);
        spinner->start();
    }
    if (panel.button) {
        // The button was created under the view; it moves into the box so that its position counts
        // from the panel's corner.
        panel.button->setParent(box);
        panel.button->move(kWidth - kPad - panel.button->width(),
                           (height - panel.button->height()) / 2);
    }
    y_ += height + 18;
}

// ---- Identity row ----

void PersonalServerScreenBuilder::addIdentityRow() {
    // Symbol, name and subtitle sit side by side at fixed offsets from `y_`, so the cursor stays
    // put until the end of the row.
    PersonalServerControls& agent = window_.agent_;
    auto* symbol = new QLabel(&view_);
    symbol->setObjectName(QStringLiteral("identitySymbol"));
    symbol->setPixmap(tintedSymbol("desktopcomputer", 32, accentColor()));
    symbol->setGeometry(kLeft, y_ + 3, 32, 32);

    constexpr int kNameX = kLeft + 44;
    constexpr int kRenameWidth = 24;
    const QFont nameFont = semibold(kFontPointSize);
    const QFontMetrics metrics(nameFont);
    const QString fullName = qs(agent.serverName());
    // Comes to kWidth − 72. A name that fills it ends 4 before the rename button, counting the
    // extra 2 of the label and the 2 of gap, and the button then ends exactly at the right margin.
    const int nameRoom = kLeft + kWidth - kNameX - kRenameWidth - 4;
    const QString shown = metrics.elidedText(fullName, Qt::ElideRight, nameRoom);
    auto* name = new QLabel(&view_);
    name->setObjectName(QStringLiteral("identityName"));
    name->setTextFormat(Qt::PlainText);
    name->setText(shown);
    name->setFont(nameFont);
    // The full name appears as a tooltip only when it was shortened; otherwise it would repeat the
    // label.
    name->setToolTip(shown == fullName ? QString() : fullName);
    // Two extra pixels keep the last letter from being cut off by the label's edge.
    const int nameWidth = metrics.horizontalAdvance(shown) + 2;
    name->setGeometry(kNameX, y_, nameWidth, metrics.height() + 2);

    auto* rename = new QToolButton(&view_);
    rename->setObjectName(QStringLiteral("renameButton"));
    rename->setAutoRaise(true);
    rename->setToolTip(qs(L("Rename")));
    // No pencil in the symbols here: the character stands in.
    rename->setText(QStringLiteral("✎"));
    rename->setFont(bodyFont());
    rename->setCursor(Qt::PointingHandCursor);
    rename->setGeometry(kNameX + nameWidth + 2, y_ - 2, kRenameWidth, metrics.height() + 6);
    QObject::connect(rename, &QToolButton::clicked, &window_,
                     [w = &window_] { w->renameTapped(); });

    placeText(qs(L("Your private VPN server")), systemFont(12), kova_secondaryLabelColor(), kNameX,
              y_ + metrics.height() + 3, kWidth - 44, "identitySubtitle");
    // A fixed step, 40 for the row and 16 below it, whatever the height of the labels.
    y_ += 40 + 16;
}

// ---- Setup (0) ----

void PersonalServerScreenBuilder::addSetupScreen() {
    PersonalServerControls& agent = window_.agent_;
    addText(qs(L("Personal VPN Server Setup")), titleFont(), kova_labelColor(), 16, "screenTitle");
    addText(qs(L("Server name")), semibold(13), kova_labelColor(), 4);
    auto* field = new QLineEdit(&view_);
    field->setObjectName(QStringLiteral("nameField"));
    field->setFont(bodyFont());
    // Starts with the current name, which may be the default one; the placeholder shows the
    // default once the user empties the field.
    field->setText(qs(agent.serverName()));
    field->setPlaceholderText(qs(agent.defaultServerName()));
    field->setGeometry(kLeft, y_, kWidth, std::max(28, field->sizeHint().height()));
    y_ += field->height() + 16;
    // Lets the window read the typed name later. The view is the field's parent and deletes it, so
    // the pointer is good only as long as this view.
    window_.nameField_ = field;

    addText(
        qs(L("This computer will run a VPN server. You and the people you invite connect through "
             "it to reach the Internet.")),
        bodyFont(), kova_labelColor(), 10);
    addText(qs(L("It has to be awake whenever anyone wants to use it, and keep the same local "
                 "address on your network.")),
            bodyFont(), kova_labelColor(), 10);
    addText(qs(L("Your router also has to let connections in. If it supports UPnP we do that "
                 "automatically; if not, we show you the one rule to add.")),
            bodyFont(), kova_labelColor(), 8);
    addLink(qs(L("More about port forwarding")), &Window::portForwardingHelpTapped);

    // Nothing has run yet, so Cancel simply closes here; the button of that name on the progress
    // screen goes to cancelSetupTapped.
    window_.pendingFooterLeft_ = button(qs(L("Cancel")), &Window::closeTapped, false, "footerLeft");
    window_.pendingFooterRight_ =
        button(qs(L("Continue")), &Window::setUpTapped, true, "footerRight");
}

// ---- Progress (1) ----

void PersonalServerScreenBuilder::addProgressScreen() {
    PersonalServerControls& agent = window_.agent_;
    const PersonalServerSetupRun& run = window_.run_;
    // Worked out once, so that title, bar colour and the choices below agree. The branches test
    // failure before success, in the same order as progressFace.
    const PersonalServerProgressFace face = progressFace(run, agent);

    addText(qs(face.title), titleFont(), kova_labelColor(), 12, "screenTitle");
    auto* bar = new PersonalServerProgressBar(face.filledEighths, toneColor(face.tone), &view_);
    bar->setObjectName(QStringLiteral("progressBar"));
    bar->setGeometry(kLeft, y_, kWidth, 8);
    y_ += 8 + 12;

    // The status line, with a spinner or a warning symbol in front where it has one.
    const int lineHeight = QFontMetrics(bodyFont()).height() + 2;
    if (run.setupFailed) {
        // Names the stage that failed; the reason follows further down as the error line or the
        // unreachable text.
        addText(qs(labelForSetupStage(run.setupStage)), bodyFont(), kova_labelColor(), 14,
                "statusLine");
    } else if (run.setupSucceeded && face.oneMoreStep) {
        auto* warning = new QLabel(&view_);
        warning->setPixmap(
            tintedSymbol("exclamationmark.triangle.fill", 16, kova_systemOrangeColor()));
        // Centres the 16-pixel symbol on the first text line: a line height of 20 puts it 2 lower.
        // The text begins 22 to the right and is 22 narrower, so its right edge stays at the
        // margin.
        warning->setGeometry(kLeft, y_ + (lineHeight - 16) / 2, 16, 16);
        QLabel* line = placeText(qs(L("Setup complete — one more step needed")), bodyFont(),
                                 kova_labelColor(), kLeft + 22, y_, kWidth - 22, "statusLine");
        y_ += line->height() + 14;
    } else if (run.setupSucceeded) {
        addText(qs(L("Setup complete")), bodyFont(), kova_labelColor(), 14, "statusLine");
    } else {
        auto* spinner = new Spinner(&view_);
        spinner->setObjectName(QStringLiteral("statusSpinner"));
        spinner->move(kLeft, y_ + (lineHeight - spinner->height()) / 2);
        spinner->start();
        // The label is empty until the first stage is reported.
        const QString label = run.setupLabel.empty() ? qs(L("Starting…")) : qs(run.setupLabel);
        QLabel* line = placeText(label, bodyFont(), kova_labelColor(), kLeft + 24, y_, kWidth - 24,
                                 "statusLine");
        y_ += line->height() + 14;
    }

    // A failed outside check is treated apart: the user may continue regardless, and Try Again
    // repeats only the reachability check. Other failures start the whole setup again.
    if (run.setupFailed && face.unreachable) {
        addUnreachableProse();
        window_.pendingFooterLeft_ =
            button(qs(L("Continue")), &Window::dismissSetupTapped, false, "footerLeft");
        window_.pendingFooterRight_ =
            button(qs(L("Try Again")), &Window::retryReachabilityTapped, true, "footerRight");
    } else if (run.setupFailed) {
        const std::string error =
            run.setupError.empty() ? L("Setup didn’t complete.") : run.setupError;
        // The error goes in as an argument, not as part of the format, so a percent sign in it is
        // printed as it is.
        addText(qs(format(L("Error: %s").c_str(), error.c_str())), bodyFont(),
                kova_systemRedColor(), 10, "errorLine");
        const std::string help = helpForFailedStage(run.setupStage);
        // Skipped when there is no advice for the stage, as an empty label would still add its gap
        // of 10.
        if (!help.empty()) {
            addText(qs(help), bodyFont(), kova_secondaryLabelColor(), 10, "helpText");
        }
        window_.pendingFooterLeft_ =
            button(qs(L("Close")), &Window::dismissSetupTapped, false, "footerLeft");
        window_.pendingFooterRight_ =
            button(qs(L("Try Again")), &Window::setUpTapped, true, "footerRight");
    } else if (run.setupSucceeded) {
        // The same router or provider text as after a failed check, but the run counts as done, so
        // the footer offers no retry.
        if (face.oneMoreStep) addUnreachableProse();
        window_.pendingFooterLeft_ =
            button(qs(L("Done")), &Window::dismissSetupTapped, true, "footerLeft");
    } else {
        // Not the default button, so Enter doesn't cancel a running setup.
        window_.pendingFooterLeft_ =
            button(qs(L("Cancel")), &Window::cancelSetupTapped, false, "footerLeft");
    }
}

// ---- Busy (2) ----

void PersonalServerScreenBuilder::addBusyScreen() {
    // A reference into the agent, used up within this call before the agent can change it.
    const std::string& title = window_.agent_.busyTitle();
    // The missing lamp selects the spinner. No footer button is parked, so addFooter supplies
    // Close unless the window hides it.
    addPanel(Panel{
        .lamp = std::nullopt,
        .title = title.empty() ? qs(L("Starting…")) : qs(title),
        .line = qs(L("Getting this computer ready to accept connections.")),
    });
}

// ---- Stopped (3) ----

void PersonalServerScreenBuilder::addStoppedScreen() {
    // After a failed outside check the way forward is a retry, so the panel has no Start button,
    // and neither home network access nor invitations are offered.
    if (window_.agent_.reachability() == 2) {
        addPanel(Panel{
            .lamp = kova_systemOrangeColor(),
            .title = qs(L("Stopped")),
            .line = qs(L("Stopped — it couldn’t be reached from the internet")),
        });
        addUnreachableProse();
        window_.pendingFooterRight_ =
            button(qs(L("Try Again")), &Window::retryReachabilityTapped, true, "footerRight");
    } else {
        // Start is the only default button in this branch; Invite People… in the footer isn't one.
        addPanel(Panel{
            .lamp = kova_systemGrayColor(),
            .title = qs(L("Stopped")),
            .line = qs(L("Not accepting connections")),
            .button = greenButton(qs(L("Start")), &Window::startTapped, true, "panelButton"),
        });
        addLANAccess();
        window_.pendingFooterRight_ =
            button(qs(L("Invite People…")), &Window::inviteTapped, false, "footerRight");
    }
    // Offered in both branches. addFooter puts it to the left of the other right-hand button.
    window_.pendingFooterRightExtra_ =
        button(qs(L("Delete Server")), &Window::removeTapped, false, "footerRightExtra");
}

// ---- Running (4) ----

void PersonalServerScreenBuilder::addRunningScreen() {
    PersonalServerControls& agent = window_.agent_;
    // Only the value 2 counts as unreachable; with any other the lamp is green.
    const bool unreachable = agent.reachability() == 2;
    const QColor lamp = unreachable ? kova_systemOrangeColor() : kova_connectedGreen();
    std::string line;
    if (const auto address = agent.publishedIPv4()) {
        line =
            unreachable
                ? format(L("Not reachable · %s:%ld UDP").c_str(), address->c_str(), agent.port())
                : format(L("Accessible on %s:%ld · UDP").c_str(), address->c_str(), agent.port());
    } else {
        line = L("Working out this computer’s address…");
    }
    // Stop isn't a default button, so Enter can't end the server from here. Deleting isn't offered
    // on this screen either.
    addPanel(Panel{
        .lamp = lamp,
        .title = qs(L("Running")),
        .line = qs(line),
        .button = button(qs(L("Stop")), &Window::stopTapped, false, "panelButton"),
    });
    if (unreachable) {
        addUnreachableProse();
        window_.pendingFooterRight_ =
            button(qs(L("Try Again")), &Window::retryReachabilityTapped, true, "footerRight");
    } else {
        addLANAccess();
        window_.pendingFooterRight_ =
            button(qs(L("Invite People…")), &Window::inviteTapped, false, "footerRight");
    }
}

// ---- Conflict (5) ----

void PersonalServerScreenBuilder::addConflictScreen() {
    // Start stays visible but disabled and without an action, to show what the VPN is holding up.
    QPushButton* start = button(qs(L("Start")), nullptr, false, "panelButton");
    start->setEnabled(false);
    addPanel(Panel{
        .lamp = kova_systemRedColor(),
        .title = qs(L("Can’t start right now")),
        .line = qs(L("This computer is connected to a VPN.")),
        .button = start,
    });
    QLabel* prose =
        addText(qs(L("A computer can use a VPN or host one — not both at once. Disconnect "
                     "first, then start your server.")),
                bodyFont(), kova_secondaryLabelColor(), 12, "conflictProse");
    prose->setAlignment(Qt::AlignHCenter);
    // Placed straight into the content, centred, instead of being parked for the footer. It is
    // this screen's default button.
    QPushButton* disconnect =
        button(qs(L("Disconnect VPN")), &Window::disconnectVPNTapped, true, "disconnectButton");
    disconnect->move(kLeft + (kWidth - disconnect->width()) / 2, y_);
    y_ += disconnect->height();
}

// ---- Error (6) ----

void PersonalServerScreenBuilder::addErrorScreen() {
    const Json& info = window_.agent_.hostInfo();
    std::string message;
    // The message is used only if the status is an object with a string under "lastError".
    // Anything else, and an empty string too, falls back to the general sentence below.
    if (info.is_object()) {
        const auto it = info.find("lastError");
        if (it != info.end() && it->is_string()) message = it->get<std::string>();
    }
    if (message.empty()) message = L("The server stopped unexpectedly.");
    // Try Again starts the existing server through startTapped; it doesn't run the setup again.
    addPanel(Panel{
        .lamp = kova_systemRedColor(),
        .title = qs(L("Something went wrong")),
        .line = qs(message),
        .button = greenButton(qs(L("Try Again")), &Window::startTapped, true, "panelButton"),
    });
    window_.pendingFooterRightExtra_ =
        button(qs(L("Delete Server")), &Window::removeTapped, false, "footerRightExtra");
}

// ---- Unreachable prose ----

void PersonalServerScreenBuilder::addUnreachableProse() {
    // Shared by the progress, stopped and running screens. It explains either the provider or the
    // router, and moves `y_` past the text so the caller can go straight on.
    PersonalServerControls& agent = window_.agent_;
    const QFont heading = semibold(kFontPointSize);
    // Returns early because forwarding a port on the user's router can't help behind a provider's
    // shared address; the rule and the port link would mislead.
    if (agent.behindCarrierNAT()) {
        addText(qs(L("Your provider doesn’t allow incoming connections")), heading,
                kova_labelColor(), 6, "unreachableHeading");
        addText(qs(L("Your internet provider shares one address between many homes, so nothing "
                     "can reach this computer from the internet. Router settings won’t help.")),
                bodyFont(), kova_labelColor(), 8);
        addText(qs(L("Ask your provider for a public IP address, or run your server on a "
                     "different connection.")),
                bodyFont(), kova_secondaryLabelColor(), 8);
        addLink(qs(L("More about this")), &Window::portForwardingHelpTapped);
        y_ += 4;
        return;
    }
    addText(qs(L("Your router isn’t letting connections in")), heading, kova_labelColor(), 6,
            "unreachableHeading");
    addText(qs(L("Your server is ready, but it can’t be reached from the outside. Until your "
                 "router lets these connections through, nobody can connect — including you "
                 "when you’re away from home.")),
            bodyFont(), kova_labelColor(), 8);
    addText(qs(L("Turn on UPnP in your router’s settings and we’ll open it ourselves. Usually "
                 "under Advanced, NAT or Network.")),
            bodyFont(), kova_labelColor(), 8);

    // The rule, with "UDP <port>" as the link that changes the port.
    const std::string where = agent.lanIP().value_or(L("this computer"));
    const std::string portWords = format(L("UDP %ld").c_str(), agent.port());
    const std::string sentence = format(
        L("Or add one rule: Port Forwarding, UDP %ld to %s.").c_str(), agent.port(), where.c_str());
    QString html;
    const auto at = sentence.find(portWords);
    // A translation may word the port differently. The rule is then shown whole, only without the
    // link.
    if (at == std::string::npos) {
        html = qs(sentence).toHtmlEscaped();
    } else {
        // The label reads this as HTML, so each of the three pieces is escaped by itself and only
        // the anchor is markup. arg() applies to the anchor alone, so a percent sign in the
        // sentence isn't taken for a placeholder.
        html = qs(sentence.substr(0, at)).toHtmlEscaped() +
               QStringLiteral("<a href=\"kova:port\" style=\"color:%1\">%2</a>")
                   .arg(kova_linkColor().name(), qs(portWords).toHtmlEscaped()) +
               qs(sentence.substr(at + portWords.size())).toHtmlEscaped();
    }
    // Built by hand because addText makes plain-text labels, in which the link would show as raw
    // tags.
    auto* rule = new QLabel(&view_);
    rule->setObjectName(QStringLiteral("portRule"));
    rule->setTextFormat(Qt::RichText);
    rule->setText(html);
    rule->setFont(bodyFont());
    rule->setWordWrap(true);
    setTextColor(rule, kova_labelColor());
    rule->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With this off, QLabel emits linkActivated instead of passing the address to the system, and
    // the window handles "kova:port" itself.
    rule->setOpenExternalLinks(false);
    rule->setGeometry(kLeft, y_, kWidth, rule->heightForWidth(kWidth));
    y_ += rule->height() + 8;
    QObject::connect(rule, &QLabel::linkActivated, &window_, [w = &window_](const QString& link) {
        w->textViewClickedOnLink(link.toStdString());
    });

    // One failure may just mean the rule isn't in place yet, so the hint about the provider waits
    // for the second.
    if (agent.verifyFailureCount() > 1) {
        addText(qs(L("If you’ve added the rule and it still doesn’t work, your provider may not "
                     "allow incoming connections at all.")),
                bodyFont(), tertiaryColor(), 8, "providerHint");
    }
    addLink(qs(L("More about port forwarding")), &Window::portForwardingHelpTapped);
    y_ += 4;
}

// ---- Home network access ----

void PersonalServerScreenBuilder::addLANAccess() {
    // Both the checked button and the explanation come from the agent's present mode. A click only
    // reports the choice to the window; the text built here changes when the screen is built
    // again.
    const LanAccessMode current = window_.agent_.lanAccess();
    addText(qs(L("Home network access")), semibold(kFontPointSize), kova_labelColor(), 6,
            "lanHeading");
    // Not a widget, so it takes no space; the view is its parent and deletes it with the buttons.
    auto* group = new QButtonGroup(&view_);
    group->setExclusive(true);
    const std::pair<LanAccessMode, std::string> modes[] = {
        {LanAccessMode::None, L("Nobody")},
        {LanAccessMode::Owner, L("Only me")},
        {LanAccessMode::All, L("Everyone I invite")},
    };
    for (const auto& [mode, title] : modes) {
        auto* radio = new QRadioButton(commandText(title), &view_);
        radio->setObjectName(QStringLiteral("lanMode%1").arg(toInt(mode)));
        radio->setFont(bodyFont());
        radio->setChecked(mode == current);
        radio->setGeometry(QRect(QPoint(kLeft, y_), radio->sizeHint()));
        group->addButton(radio, toInt(mode));
        // `clicked` follows a user's click but not setChecked(), so building the screen doesn't
        // report a choice.
        QObject::connect(radio, &QRadioButton::clicked, &window_,
                         [w = &window_, mode] { w->lanAccessChosen(mode); });
        y_ += radio->height() + 2;
    }
    y_ += 4;
    std::string explanation;
    switch (current) {
        case LanAccessMode::None:
            explanation =
                L("People connected to this server can use the internet only — not your printers, "
                  "file shares or router.");
            break;
        case LanAccessMode::Owner:
            explanation =
                L("Your own devices can reach printers, file shares and other devices at home. "
                  "People you invite can use the internet only.");
            break;
        case LanAccessMode::All:
            explanation =
                L("Everyone connected to this server can reach printers, file shares and other "
                  "devices on your home network.");
            break;
    }
    // An unknown mode would leave the text empty and all three buttons unchecked.
    addText(qs(explanation), systemFont(13), kova_secondaryLabelColor(), 4, "lanExplanation");
}

// ---- Footer ----

void PersonalServerScreenBuilder::addFooter() {
    // Runs after the screen's own pieces, so the row sits below them however tall they turned out.
    y_ += 14;
    QPushButton* left = window_.pendingFooterLeft_;
    // Screens that park no left button get Close. hidesFooterLeft_ holds back only this fallback,
    // not a button a screen has set.
    if (!left && !window_.hidesFooterLeft_) {
        left = button(qs(L("Close")), &Window::closeTapped, false, "footerLeft");
    }
    int height = 0;
    if (left) {
        left->move(kLeft, y_);
        height = std::max(height, left->height());
    }
    // Works inwards from the right margin. With widths 90 and 110, the first starts 90 before the
    // margin and the extra one 208 before it, 8 apart. If the first is null, as on the error
    // screen, the extra one takes its place at the margin.
    int right = kLeft + kWidth;
    for (QPushButton* button :
         {window_.pendingFooterRight_.data(), window_.pendingFooterRightExtra_.data()}) {
        if (!button) continue;
        right -= button->width();
        button->move(right, y_);
        right -= 8;
        height = std::max(height, button->height());
    }
    // The tallest button sets the row's height; with no buttons at all it adds nothing.
    y_ += height;
}

}  // namespace kova
