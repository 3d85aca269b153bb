// The main window's rendering of what the controller pushes: connection state,
// profile state, messages, server lines and counters.
#include <QLocale>

#include "core/Localization.h"
#include "ui/Appearance.h"
#include "ui/ElidedText.h"
#include "ui/MainWindow.h"
#include "ui/QtText.h"
#include "ui/ServerDisplayLines.h"
#include "ui/ServerModeFace.h"
#include "ui/ServerPicker.h"
#include "ui/TrafficFormat.h"

namespace kova {

namespace {

// Indexed by toInt(ConnectionState), so the order must follow that enum. The loop bound 4 in
// stateIndex and the clamp to 0..3 in updateServiceState must change along with the list. These
// are internal names, never translated, unlike the text given to setStatus.
constexpr const char* kStatusNames[] = {"Disconnected", "Connecting", "GettingReady", "Connected"};

// Text that is not in the list counts as Disconnected. That covers the empty status left by
// updateUIMode.
int stateIndex(const std::string& status) {
    for (int i = 0; i < 4; ++i) {
        if (status == kStatusNames[i]) return i;
    }
    return 0;
}

// Gives nothing for a missing key, a non-object or a value that is not a number, so the string "3"
// is refused. A fractional number is cut to its whole part: 2.7 becomes 2.
std::optional<long long> jsonInteger(const Json& info, const char* key) {
    if (!info.is_object()) return std::nullopt;
    const auto it = info.find(key);
    if (it == info.end() || !it->is_number()) return std::nullopt;
    return it->get<long long>();
}

// Runs `f` when the enclosing update returns, whichever way it does.
template <class F>
struct AtExit {
    // The object holding this must have a name in the calling method: an unnamed temporary would
    // be destroyed at once and run `f` before the update instead of after it. `f` runs in a
    // destructor, so an exception escaping from it ends the program.
    F f;
    ~AtExit() { f(); }
};

}  // namespace

void MainWindow::setKnob(bool on, bool animated) {
    toggle_->setOn(on, animated);
}

void MainWindow::setTrack(const QColor& color, bool animated) {
    toggle_->setTrackColor(color, animated);
}

void MainWindow::setStatus(const std::string& text, const QColor& color) {
    statusLabel_->setText(qs(text));
    setTextColor(statusLabel_, color);
}

// Paints a connection state in client mode; in server mode it returns before the guard is made, so
// stateShown is not called either. The switch animates on a change of state and stays still on a
// repeat: a second Connecting with a new retry count changes just the text.
void MainWindow::updateServiceState(ConnectionState state, const Json& info) {
    if (uiMode_ == UIMode::Server) return;
    const AtExit shown{[this] { stateShown(); }};
    // The old status must be read before it is overwritten. From "Disconnected" to Connecting
    // compares 1 with 0 and animates; the same state again compares 1 with 1 and does not.
    const int next = toInt(state);
    const bool animate = next != stateIndex(currentStatus_);
    currentStatus_ = kStatusNames[std::clamp(next, 0, 3)];
    setTrack(state == ConnectionState::Disconnected ? kova_idleTrackColor()
             : state == ConnectionState::Connected  ? kova_connectedGreen()
                                                    : kova_connectingYellow(),
             animate);
    if (state == ConnectionState::Connected) {
        setKnob(true, animate);
        setStatus(L("Connected"), kova_connectedGreen());
        setMessageText("", MessageKind::Plain);
        return;
    }
    // Reached by the states other than Connected, so the country warning survives repeated
    // Connected updates and goes away as soon as the connection leaves that state.
    setCountryUnverified(false);
    if (state == ConnectionState::GettingReady) {
        setKnob(true, animate);
        setStatus(L("Getting ready..."), kova_systemOrangeColor());
    } else if (state == ConnectionState::Connecting) {
        setKnob(true, animate);
        const auto retry = jsonInteger(info, "retryCount");
        const auto max = jsonInteger(info, "maxRetries");
        // The count is shown when both numbers are there: retryCount 2 and maxRetries 5 give
        // "Connecting (2/5)...". A translation must keep both %lld placeholders, the attempt first
        // and the limit second.
        setStatus(retry && max ? format(L("Connecting (%lld/%lld)...").c_str(), *retry, *max)
                               : L("Connecting..."),
                  kova_systemOrangeColor());
        setMessageText("", MessageKind::Plain);
    } else {
        setKnob(false, animate);
        setStatus(L("Disconnected"), kova_secondaryLabelColor());
        std::string error;
        if (info.is_object() && info.contains("error") && info["error"].is_string()) {
            error = info["error"].get<std::string>();
        }
        // An error is first offered to showRichMessage, which handles one special code; other text
        // is shown as it came, in red. Without an error the line goes back to its resting text
        // through clearMessage.
        if (!error.empty()) {
            if (!showRichMessage(error)) setMessageText(error, MessageKind::Red);
        } else {
            clearMessage();
        }
    }
}

// Writes the message line in either mode, which serverToggleAction and renderServerMessage rely
// on; showMessage is the variant that keeps quiet in server mode. It sets format, font, colour and
// link anew, so nothing is left over from a rich message or the traffic counters.
void MainWindow::setMessageText(const std::string& text, MessageKind kind) {
    QString shown = qs(text);
    QColor color = kova_labelColor();
    switch (kind) {
        case MessageKind::Upper:
            // QLocale applies the user's language rules, so in Turkish "i" becomes "İ" and not
            // "I". The change comes before the text is shortened because capitals are usually
            // wider.
            shown = QLocale().toUpper(shown);
            break;
        case MessageKind::GreenUpper:
            shown = QLocale().toUpper(shown);
            color = kova_connectedGreen();
            break;
        case MessageKind::OrangeUpper:
            shown = QLocale().toUpper(shown);
            color = kova_systemOrangeColor();
            break;
        case MessageKind::Red:
            color = kova_systemRedColor();
            break;
        default:
            break;
    }
    // Plain text keeps markup inside an error or a server's reply from being interpreted.
    messageLabel_->setTextFormat(Qt::PlainText);
    // The font has to be in place first, since elidedLines measures the text with the label's
    // current font.
    messageLabel_->setFont(systemFont(kFontPointSize));
    messageLabel_->setText(
        elidedLines(shown, messageLabel_->font(), messageLabel_->width(), kMessageLines));
    setTextColor(messageLabel_, color);
    messageLabel_->setLinkURL(std::nullopt);
}

void MainWindow::showMessage(const std::string& text, MessageKind kind) {
    if (uiMode_ == UIMode::Server) return;
    setMessageText(text, kind);
}

// Returns true when it has written the message itself; on false the label is untouched and the
// caller must show the error.
bool MainWindow::showRichMessage(const std::string& error) {
    if (error != "VERSION_OUTDATED") return false;
    // Translations go into HTML here, so characters such as "&" and "<" must be escaped or they
    // would be read as markup.
    const QString first = qs(L("Update required.")).toHtmlEscaped();
    const QString second = qs(L("Download the latest version.")).toHtmlEscaped();
    messageLabel_->setTextFormat(Qt::RichText);
    // The four strings are passed to one arg() call, which replaces the places in a single pass.
    // With chained calls a "%3" inside a translation would be filled in as well.
    messageLabel_->setText(
        QStringLiteral("<span style=\"color:%1\">%2</span> "
                       "<span style=\"color:%3; text-decoration:underline\">"
                       "%4</span>")
            .arg(kova_systemRedColor().name(), first, kova_linkColor().name(), second));
    messageLabel_->setLinkURL(actions_.siteURL() + "/install.php");
    return true;
}

// Puts back the resting text of the current mode and profile state, which is not always empty: the
// personal server's message in server mode, READY TO CONNECT with a usable profile, and an empty
// line for None and Restoring.
void MainWindow::clearMessage() {
    if (uiMode_ == UIMode::Server) {
        renderServerMessage();
        return;
    }
    if (profileState_ == ProfileState::Testing || profileState_ == ProfileState::Account ||
        profileState_ == ProfileState::Imported) {
        setMessageText(L("READY TO CONNECT"), MessageKind::GreenUpper);
    } else {
        setMessageText("", MessageKind::Plain);
    }
}

// The counters take over the message line, replacing whatever was there. Format and link are reset
// by hand because setMessageText, which normally does so, is bypassed. The typewriter hint lasts
// until the next setMessageText sets the system font again.
void MainWindow::updateTrafficStats(std::uint64_t bytesReceived, std::uint64_t bytesSent) {
    if (uiMode_ == UIMode::Server) return;
    const AtExit shown{[this] { stateShown(); }};
    messageLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setLinkURL(std::nullopt);
    messageLabel_->setText(qs(trafficLine(bytesReceived, bytesSent)));
    QFont font = systemFont(kFontPointSize);
    font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
    messageLabel_->setFont(font);
    setTextColor(messageLabel_, kova_labelColor());
}

void MainWindow::setCountryUnverified(bool unverified) {
    countryWarning_->setVisible(unverified);
}

// Lays out the window for a profile state. updateUIMode calls it again with the unchanged state to
// repaint, so a repeated call must be harmless. It paints the client face first and, in server
// mode, lets renderServerMode paint over it at the end.
void MainWindow::updateProfileState(ProfileState state) {
    const AtExit shown{[this] { stateShown(); }};
    // Stored before the rest because clearMessage and refreshServerInfoArea, called below, choose
    // their text by this field.
    profileState_ = state;
    const int s = toInt(state);
    loginGroup_->setVisible(state == ProfileState::None);
    // The comparison rests on the numeric order of ProfileState: a new state's position decides
    // whether the switch and the server button are available in it.
    toggleEnabled_ = s >= 2;
    profileDivider_->setVisible(state != ProfileState::Restoring);
    serverButton_->setVisible(s >= 2);
    updateServerButtonTitle();

    switch (state) {
        case ProfileState::None: {
            activeServer_.reset();
            setMessageText(L("PLEASE LOGIN"), MessageKind::Upper);
            // The casts give the braced list one element type; the labels have different classes,
            // and the loop could not deduce a type from a mix.
            for (QLabel* label : {static_cast<QLabel*>(configNameLabel_), summaryLabel_,
                                  connectionLabel_, static_cast<QLabel*>(badgeLabel_)}) {
                label->hide();
            }
            const auto email = actions_.storedEmail();
            emailField_->setText(qs(email.value_or("")));
            // A stored password is looked up only when an e-mail is stored too. Both fields must
            // be filled before focusForSignIn, which picks the first empty one, or the login
            // button when neither is empty.
            if (email) {
                if (const auto password = actions_.storedPassword()) {
                    passwordField_->setText(qs(*password));
                }
            }
            focusForSignIn();
            break;
        }
        case ProfileState::Restoring:
            activeServer_.reset();
            for (QLabel* label : {static_cast<QLabel*>(configNameLabel_), summaryLabel_,
                                  connectionLabel_, static_cast<QLabel*>(badgeLabel_)}) {
                label->hide();
            }
            badgeLabel_->clear();
            setMessageText(L("Restoring session..."), MessageKind::Plain);
            break;
        case ProfileState::Testing: {
            showAccountEmail();
            // The badge text carries its own "✕"; labelClicked passes the label's text to
            // clickHitsExitMark to tell a click on the mark from one on the words.
            badgeLabel_->setText(qs(format(L("%s  ✕").c_str(), L("Testing Mode").c_str())));
            setTextColor(badgeLabel_, kova_systemOrangeColor());
            badgeLabel_->setFont(systemFont(kFontPointSize, QFont::Medium));
            badgeLabel_->show();
            profileDividerLabel_->setText(qs(L("Profile")));
            refreshServerInfoArea();
            clearMessage();
            break;
        }
        case ProfileState::Account:
            showAccountEmail();
            badgeLabel_->clear();
            badgeLabel_->hide();
            profileDividerLabel_->setText(qs(L("Profile")));
            refreshServerInfoArea();
            clearMessage();
            break;
        case ProfileState::Imported: {
            const QString name =
                importedFileName_ ? qs(*importedFileName_) : configNameLabel_->text();
            configNameLabel_->setFont(systemFont(kFontPointSize, QFont::Bold));
            // Formatting an empty name yields just "  ✕", which is passed as the ending to keep: a
            // long file name is shortened, and the mark stays visible. The font is set beforehand
            // because it is used for measuring.
            configNameLabel_->setText(elidedLine(name, configNameLabel_->font(), kLineWidth,
                                                 qs(format(L("%s  ✕").c_str(), ""))));
            setTextColor(configNameLabel_, kova_labelColor());
            configNameLabel_->show();
            badgeLabel_->clear();
            badgeLabel_->hide();
            profileDividerLabel_->setText(qs(L("Profile")));
            clearMessage();
            break;
        }
    }
    // The code above has written client texts into the message and server lines. Without this last
    // step they would stay on the personal server's face.
    if (uiMode_ == UIMode::Server) renderServerMode();
}

void MainWindow::focusForSignIn() {
    if (emailField_->text().isEmpty()) {
        emailField_->setFocus();
    } else if (passwordField_->text().isEmpty()) {
        passwordField_->setFocus();
    } else {
        loginButton_->setFocus();
    }
}

// Prefers the signed-in e-mail and falls back to the stored one; an empty string counts as
// missing. With neither, the label keeps its earlier text. Lower case is for display and is not
// written back.
void MainWindow::showAccountEmail() {
    configNameLabel_->show();
    setTextColor(configNameLabel_, kova_labelColor());
    configNameLabel_->setFont(systemFont(kFontPointSize, QFont::Bold));
    std::string email = actions_.userEmail().value_or("");
    if (email.empty()) email = actions_.storedEmail().value_or("");
    if (!email.empty()) {
        configNameLabel_->setText(
            elidedLine(qs(email).toLower(), configNameLabel_->font(), kLineWidth));
    }
}

void MainWindow::updateConfigInfo(const std::optional<std::string>& config,
                                  const std::optional<std::string>& name, bool) {
    if (uiMode_ != UIMode::Client) return;
    if (config) {
        configNameLabel_->setText(
            elidedLine(qs(name.value_or(L("Unknown"))), configNameLabel_->font(), kLineWidth));
        summaryLabel_->clear();
        summaryLabel_->hide();
        // Kept in a field as well as shown, because refreshServerInfoArea falls back to it when no
        // server record is known.
        configConnectionLine_ = format(L("Server: %s").c_str(), configEndpoint(*config).c_str());
        connectionLabel_->setText(qs(configConnectionLine_));
        connectionLabel_->show();
        badgeLabel_->clear();
        badgeLabel_->hide();
    } else {
        configNameLabel_->setText(qs(L("No profile loaded")));
        summaryLabel_->clear();
        connectionLabel_->clear();
        badgeLabel_->clear();
    }
}

// Chooses the server line by priority: the connected server, then the one
// effectiveServerForDisplay picks from the list and selection, then the endpoint from the loaded
// configuration, and otherwise nothing. Callers change the fields first and then call this.
void MainWindow::refreshServerInfoArea() {
    if (uiMode_ == UIMode::Server) {
        const PersonalServerStatus status = actions_.personalServerStatus();
        summaryLabel_->setText(qs(L("Personal server")));
        summaryLabel_->show();
        const std::string line = serverModeConnectionLine(status);
        connectionLabel_->setText(qs(line));
        connectionLabel_->setVisible(!line.empty());
        return;
    }
    const auto server = activeServer_
                            ? activeServer_
                            : effectiveServerForDisplay(availableServers_, selectedServerId_);
    if (server) {
        connectionLabel_->setText(qs(connectionLineForServer(*server)));
        connectionLabel_->show();
    } else if (!configConnectionLine_.empty()) {
        connectionLabel_->setText(qs(configConnectionLine_));
        connectionLabel_->show();
    } else {
        connectionLabel_->clear();
        connectionLabel_->hide();
    }
    // Other profile states leave the summary label as it is, so None and Restoring have to hide it
    // themselves.
    if (profileState_ == ProfileState::Testing || profileState_ == ProfileState::Account) {
        summaryLabel_->setText(qs(serverSummary_));
        summaryLabel_->setVisible(!serverSummary_.empty());
    }
}

void MainWindow::updateServerButtonTitle() {
    if (uiMode_ == UIMode::Server) {
        serverButton_->setFlat(false);
        serverButton_->setFont(systemFont(kFontPointSize));
        setTextColor(serverButton_, kova_labelColor());
        serverButton_->setText(
            commandText(actions_.personalServerStatus().configured ? L("Manage") : L("Configure")));
        return;
    }
    serverButton_->setFlat(true);
    serverButton_->setFont(systemFont(18));
    setTextColor(serverButton_, kova_secondaryLabelColor());
    // The name gives way with "…"; the "▼" stays.
    const QString title = qs(serverButtonTitle(availableServers_, selectedServerId_));
    const QString arrow = QStringLiteral("  ▼");
    // The arrow and its two spaces are cut off before shortening and handed over as the ending:
    // "Germany  ▼" is measured as "Germany" plus "  ▼". A title without the arrow is used whole
    // and is not shortened.
    const QString shown = title.endsWith(arrow)
                              ? elidedLine(title.chopped(arrow.size()), serverButton_->font(),
                                           kServerTitleWidth, arrow)
                              : title;
    serverButton_->setText(commandText(shown.toStdString()));
}

void MainWindow::updateAvailableServers(const ServerList& servers,
                                        const std::optional<long long>& selectedServerId) {
    // The list and selection are stored in server mode too, so updateUIMode can show current ones
    // on the way back to client mode. The button and server line are left alone there, as they
    // belong to the server face.
    availableServers_ = servers;
    selectedServerId_ = selectedServerId;
    if (uiMode_ == UIMode::Client) {
        const int s = toInt(profileState_);
        serverButton_->setVisible(s >= 2);
        updateServerButtonTitle();
        refreshServerInfoArea();
    }
    if (picker_) picker_->updateServers(servers);
}

void MainWindow::updateConnectedServerInfo(const ServerRecord& server) {
    activeServer_ = server;
    refreshServerInfoArea();
}

// With no connected server the line falls back to the selected one, so it does not necessarily
// become empty.
void MainWindow::clearServerInfo() {
    activeServer_.reset();
    refreshServerInfoArea();
}

void MainWindow::serverSelectionChanged(const std::optional<long long>& serverId) {
    // Drops the connected server when the selection moves away from it, since it would otherwise
    // win in refreshServerInfoArea. With server 7 connected, choosing 9 or nothing drops it;
    // choosing 7 keeps it.
    if (activeServer_ && (!serverId || (*activeServer_)->id != serverId)) activeServer_.reset();
    refreshServerInfoArea();
}

void MainWindow::updateServerSummary(const std::string& summary) {
    serverSummary_ = summary;
    refreshServerInfoArea();
}

void MainWindow::showImportedProfile(const std::string& fileName, const ServerRecord&) {
    configNameLabel_->setText(elidedLine(qs(fileName), configNameLabel_->font(), kLineWidth));
    configNameLabel_->show();
}

void MainWindow::updateImportedStatus(const std::string& fileName, SystemTime date) {
    importedFileName_ = fileName;
    importedDate_ = date;
    // An imported list and a downloaded directory exclude each other: this clears the directory's
    // date, and updateDirectoryStatus clears the file name. serverButtonClicked reads the file
    // name to decide which origin the picker shows.
    directoryUpdatedAt_.reset();
    if (picker_) picker_->setImportedFrom(fileName, date);
}

void MainWindow::updateDirectoryStatus(std::optional<SystemTime> date, bool refreshing) {
    directoryUpdatedAt_ = date;
    directoryRefreshing_ = refreshing;
    importedFileName_.reset();
    if (picker_) picker_->setUpdatedAt(date, refreshing);
}

}  // namespace kova
