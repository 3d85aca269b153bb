/*
 * Builds the main window's widget tree and handles its window events, log panel and dropped
 * profiles. The constructor builds the views first and then puts the initial connection and
 * profile states into them. Widgets report clicks through callbacks to the window's own methods,
 * while message links, quitting and profile imports go out through actions_. Log lines may come
 * from another thread, so they pass through onQueue, which drops them once the window is gone.
 * Show, hide and minimise changes reach the owner through onVisibilityChanged.
 */
#include "ui/MainWindow.h"

#include <cmath>

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTime>
#include <QVBoxLayout>

#include "app/ProfileImport.h"
#include "core/Localization.h"
#include "ui/AppMenu.h"
#include "ui/Appearance.h"
#include "ui/MenuImages.h"
#include "ui/QtText.h"

namespace kova {

MainWindow::MainWindow(MainWindowActions& actions, MainQueue& queue, AlertPresenter& alerts,
                       Options options)
    : QWidget(nullptr), actions_(actions), queue_(queue), alerts_(alerts), options_(options) {
    setWindowTitle(qs(L("KOVA VPN")));
    setFixedSize(kWidth, kHeight);
    // A window that cannot grow offers no maximise button; window managers honour the
    // buttons asked for only when the hints are customised.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setAcceptDrops(true);
    // Must precede the state updates below: the widget pointers are null until the views are
    // built.
    buildViews();
    // Only Connected and Disconnected have a track colour of their own; any other state shows the
    // connecting yellow. The track is set without animation at start-up.
    const ConnectionState state = actions_.connectionState();
    setTrack(state == ConnectionState::Connected      ? kova_connectedGreen()
             : state == ConnectionState::Disconnected ? kova_idleTrackColor()
                                                      : kova_connectingYellow(),
             false);
    updateServiceState(state, Json::object());
    updateProfileState(ProfileState::None);
    // Centres the window on the screen's available area: with 1920 × 1040 free from (0, 0), the
    // two centres are (959, 519) and (159, 234), so the window moves to (800, 285).
    if (QScreen* screen = QApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

MainWindow::~MainWindow() {
    // queue_ is only borrowed, so a pending poll is cancelled here rather than left to run after
    // the window is gone.
    hostPollTimer_.cancel();
}

QWidget* MainWindow::buildTopContainer() {
    auto* top = new QWidget;
    top->setFixedHeight(280);
    auto* group = new QVBoxLayout(top);
    group->setContentsMargins(0, 24, 0, 0);
    group->setSpacing(0);

    logo_ = new ClickableLabel;
    logo_->setPixmap(logoImage(64));
    logo_->setFixedSize(64, 64);
    logo_->onClick = [this](QPoint) { logoTapped(); };
    group->addWidget(logo_, 0, Qt::AlignHCenter);
    group->addSpacing(20);

    toggle_ = new ToggleSwitch;
    toggle_->onRelease = [this](double dx) {
        // A release with almost no travel is a tap: 0.4 toggles, while 12 or -12 goes to
        // toggleDragged with its sign kept.
        if (std::abs(dx) < 1.0) {
            toggleAction();
        } else {
            toggleDragged(dx);
        }
    };
    group->addWidget(toggle_, 0, Qt::AlignHCenter);
    group->addSpacing(12);

    statusLabel_ = new QLabel;
    statusLabel_->setTextFormat(Qt::PlainText);
    statusLabel_->setFont(systemFont(18, QFont::DemiBold));
    statusLabel_->setAlignment(Qt::AlignHCenter);
    group->addWidget(statusLabel_, 0, Qt::AlignHCenter);

    auto* serverRow = new QHBoxLayout;
    serverRow->setSpacing(2);
    serverButton_ = new QPushButton;
    serverButton_->setFlat(true);
    serverButton_->setFocusPolicy(Qt::NoFocus);
    serverButton_->setFont(systemFont(18));
    serverButton_->setCursor(Qt::PointingHandCursor);
    serverButton_->hide();
    QObject::connect(serverButton_, &QPushButton::clicked, this, [this] { serverButtonClicked(); });
    countryWarning_ = new QLabel(QStringLiteral("?"));
    countryWarning_->setFont(systemFont(18, QFont::DemiBold));
    setTextColor(countryWarning_, kova_systemOrangeColor());
    countryWarning_->hide();
    serverRow->addStretch();
    serverRow->addWidget(serverButton_);
    serverRow->addWidget(countryWarning_);
    serverRow->addStretch();
    // serverRow is built without a parent; adding it here hands its widgets to the top container,
    // which then owns them.
    group->addLayout(serverRow);
    group->addStretch();

    // Given a parent but no place in the layout, so the button keeps its corner position and does
    // not push the centred column down.
    menuButton_ = new QToolButton(top);
    menuButton_->setIcon(QIcon(menuBarsImage(kova_labelColor())));
    menuButton_->setIconSize(QSize(20, 20));
    menuButton_->setAutoRaise(true);
    menuButton_->setFocusPolicy(Qt::NoFocus);
    menuButton_->setGeometry(8, 8, 28, 28);
    QObject::connect(menuButton_, &QToolButton::clicked, this, [this] { showMainMenu(); });
    return top;
}

QWidget* MainWindow::buildProfileGroup() {
    auto* profile = new QWidget;
    auto* column = new QVBoxLayout(profile);
    column->setContentsMargins(20, 6, 20, 6);
    column->setSpacing(4);

    configNameLabel_ = new ClickableLabel;
    configNameLabel_->setFont(systemFont(kFontPointSize, QFont::Bold));
    configNameLabel_->onClick = [this](QPoint at) {
        labelClicked(*configNameLabel_, ProfileState::Imported, at);
    };
    summaryLabel_ = new QLabel;
    connectionLabel_ = new QLabel;
    badgeLabel_ = new ClickableLabel;
    setTextColor(badgeLabel_, kova_secondaryLabelColor());
    badgeLabel_->onClick = [this](QPoint at) {
        labelClicked(*badgeLabel_, ProfileState::Testing, at);
    };
    // The casts give the list one element type, since the labels are of two classes. The name
    // keeps its bold font and the badge its default one.
    for (QLabel* label : {static_cast<QLabel*>(configNameLabel_), summaryLabel_, connectionLabel_,
                          static_cast<QLabel*>(badgeLabel_)}) {
        label->setTextFormat(Qt::PlainText);
        if (label != configNameLabel_ && label != badgeLabel_) {
            label->setFont(systemFont(kFontPointSize));
        }
        label->hide();
        column->addWidget(label, 0, Qt::AlignHCenter);
    }

    loginGroup_ = new QWidget;
    auto* form = new QVBoxLayout(loginGroup_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(6);
    emailField_ = new QLineEdit;
    emailField_->setPlaceholderText(qs(L("Email")));
    passwordField_ = new QLineEdit;
    passwordField_->setPlaceholderText(qs(L("Password")));
    passwordField_->setEchoMode(QLineEdit::Password);
    auto* buttons = new QHBoxLayout;
    loginButton_ = new QPushButton(commandText(L("Login")));
    loginButton_->setDefault(true);
    optionsButton_ = new QToolButton;
    optionsButton_->setAccessibleName(qs(L("Options")));
    const QIcon gear = QIcon::fromTheme(QStringLiteral("preferences-system"));
    if (gear.isNull()) {
        optionsButton_->setText(QStringLiteral("⚙"));
    } else {
        optionsButton_->setIcon(gear);
    }
    optionsButton_->setFocusPolicy(Qt::NoFocus);
    optionsButton_->setAutoRaise(true);
    spinner_ = new Spinner;
    buttons->addWidget(loginButton_, 1);
    buttons->addWidget(optionsButton_);
    buttons->addWidget(spinner_);
    // The font has to be set before sizeHint() is read below, because the button's height depends
    // on it.
    for (QWidget* field :
         {static_cast<QWidget*>(emailField_), static_cast<QWidget*>(passwordField_),
          static_cast<QWidget*>(loginButton_)}) {
        field->setFont(systemFont(kFontPointSize));
    }
    // As tall as the Login button beside it, whatever the glyph's own metrics say.
    const int buttonHeight = loginButton_->sizeHint().height();
    optionsButton_->setFixedSize(buttonHeight, buttonHeight);
    form->addWidget(emailField_);
    form->addWidget(passwordField_);
    form->addLayout(buttons);
    loginGroup_->hide();
    column->addWidget(loginGroup_);

    QObject::connect(loginButton_, &QPushButton::clicked, this, [this] { loginClicked(); });
    // Return in either field signs in through these connections, because a default button reacts
    // to Enter only inside a QDialog and this window is a plain QWidget.
    QObject::connect(emailField_, &QLineEdit::returnPressed, this, [this] { loginClicked(); });
    QObject::connect(passwordField_, &QLineEdit::returnPressed, this, [this] { loginClicked(); });
    QObject::connect(optionsButton_, &QToolButton::clicked, this, [this] { showOptionsMenu(); });
    // E-mail, password, Login, and round again: nothing else takes the keyboard focus.
    QWidget::setTabOrder(emailField_, passwordField_);
    // setTabOrder() needs both widgets in the same window, so these calls come after the form has
    // adopted the fields and the button.
    QWidget::setTabOrder(passwordField_, loginButton_);
    return profile;
}

void MainWindow::buildViews() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 12);
    root->setSpacing(0);
    root->addWidget(buildTopContainer());

    profileDivider_ = new QWidget;
    auto* divider = new QHBoxLayout(profileDivider_);
    divider->setContentsMargins(20, 0, 20, 0);
    profileDividerLabel_ = new QLabel(qs(L("Profile")));
    profileDividerLabel_->setFont(systemFont(kFontPointSize));
    setTextColor(profileDividerLabel_, kova_secondaryLabelColor());
    divider->addWidget(separatorLine(), 1);
    divider->addWidget(profileDividerLabel_);
    divider->addWidget(separatorLine(), 1);
    profileDivider_->hide();
    root->addWidget(profileDivider_);

    root->addWidget(buildProfileGroup());
    // The stretch takes up the spare height, so the separator and message line stay at the bottom
    // whichever profile widgets are hidden.
    root->addStretch();
    auto* separator = separatorLine();
    separator->setContentsMargins(20, 0, 20, 0);
    root->addWidget(separator);

    messageLabel_ = new ClickableLabel;
    messageLabel_->setFont(systemFont(kFontPointSize));
    messageLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    messageLabel_->setWordWrap(true);
    messageLabel_->setFixedWidth(256);
    // Three lines are reserved even for an empty message, so the content above does not shift: a
    // line spacing of 17 gives a height between 51 and 55.
    messageLabel_->setMinimumHeight(QFontMetrics(messageLabel_->font()).lineSpacing() * 3);
    messageLabel_->setMaximumHeight(QFontMetrics(messageLabel_->font()).lineSpacing() * 3 + 4);
    messageLabel_->openLink = [this](const std::string& url) { actions_.openURL(url); };
    root->addSpacing(8);
    root->addWidget(messageLabel_, 0, Qt::AlignHCenter);

    // Runs last because findChildren() sees only widgets that already exist; one added later needs
    // its own focus policy.
    for (QWidget* widget : findChildren<QWidget*>()) {
        if (widget != emailField_ && widget != passwordField_ && widget != loginButton_) {
            widget->setFocusPolicy(Qt::NoFocus);
        }
    }
}

void MainWindow::setApplicationMenu(AppMenu& menu) {
    // Only the first menu is taken; later calls change nothing.
    if (menuBar_) return;
    menuBar_ = menu.createMenuBar(this);
    layout()->setMenuBar(menuBar_);
    // The bar sits above the content, which keeps its own size.
    setFixedSize(kWidth, kHeight + menuBar_->sizeHint().height());
    // The window has grown, so it is centred again: a bar 24 high makes it 494 instead of 470.
    if (QScreen* screen = QApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void MainWindow::onQueue(Task task) {
    // The queued task holds only a weak reference to alive_, which dies with the window, so a task
    // that runs after that does nothing instead of using freed members.
    queue_.post([alive = std::weak_ptr<int>(alive_), task = std::move(task)] {
        if (alive.lock()) task();
    });
}

void MainWindow::showWindow() {
    show();
    raise();
    activateWindow();
}

void MainWindow::appendLog(const std::string& text) {
    // Taken on the caller's thread, so the stamp tells when the line was logged and not when the
    // queue got to it.
    const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"));
    onQueue([this, time, text] {
        // The panel is created with the first line but not shown, so it already holds the log when
        // the user opens it.
        if (!logPanel_) {
            logPanel_ = new LogPanel(this);
            logPanel_->placeBeside(*this);
        }
        logPanel_->appendLine(time, qs(text));
    });
}

void MainWindow::showLogPanel() {
    if (!logPanel_) logPanel_ = new LogPanel(this);
    logPanel_->placeBeside(*this);
    logPanel_->show();
    logPanel_->raise();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!options_.trayAvailable) {
        // Nothing would be left to reach the program by: closing is quitting, and the
        // window stays when the user cancels the question quitting may ask.
        event->ignore();
        actions_.quitApp();
        return;
    }
    // The panel is a window of its own and is closed too; closing only hides it, so its lines are
    // kept.
    if (logPanel_) logPanel_->close();
    event->accept();
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (onVisibilityChanged) onVisibilityChanged(true);
}

void MainWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (onVisibilityChanged) onVisibilityChanged(false);
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Covers minimising and restoring, as isVisible() is overridden to be false while the window
    // is minimised. Other state changes are reported too, so the owner can get the same value
    // twice in a row.
    if (event->type() == QEvent::WindowStateChange && onVisibilityChanged) {
        onVisibilityChanged(isVisible());
    }
}

namespace {

// The profile a drop offers: the first dropped file when it is a local file with one
// of the profile extensions; anything else (a script, /etc/shadow) is not taken.
std::optional<std::string> droppedProfile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    // Only the first URL is looked at: a profile dropped behind another file is not found.
    if (urls.isEmpty() || !urls.first().isLocalFile()) return std::nullopt;
    return profileURLFrom({urls.first().toLocalFile().toStdString()});
}

}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Qt delivers the drop only if the drag was accepted, so a file that is not a profile is
    // already refused on entry.
    if (droppedProfile(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    auto path = droppedProfile(event->mimeData());
    if (!path) return;
    event->acceptProposedAction();
    actions_.confirmAndImportURL(*path);
}

}  // namespace kova
