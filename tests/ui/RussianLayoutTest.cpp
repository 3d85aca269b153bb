// The main window and the server picker in Russian, whose texts run longer than the
// English ones: every label and button shows its whole text, or elides it on purpose.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QTextDocument>
#include <algorithm>

#include "core/CountText.h"
#include "core/Localization.h"
#include "core/VirtualMainQueue.h"
#include "discovery/DirectoryDocument.h"
#include "split_tunnel/LanguageSetting.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ServerRecords.h"
#include "tests/ui/FakeWindowActions.h"
#include "ui/MainWindow.h"
#include "ui/PickerRow.h"
#include "ui/ServerPicker.h"

namespace kova {
namespace {

// One character from the basic Cyrillic block is enough, so a text that mixes Russian with names
// or numbers counts. An empty text does not.
bool hasCyrillic(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x0400 && c.unicode() <= 0x04FF) return true;
    }
    return false;
}

// What of `widget`'s visible labels and buttons does not fit, one line each; also
// whether any of them speaks Russian.
struct LayoutReport {
    std::vector<std::string> cutOff;
    // Guards against an empty success: with no catalogue the shorter English texts would fit and
    // cutOff would stay empty.
    bool russian = false;
};

LayoutReport inspect(QWidget& root) {
    // Measured as drawn: the pending layouts settle first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    (void)root.grab();
    LayoutReport report;
    // Both loops report through here. The language is noted even when the text fits. An exact fit
    // passes: 118 pixels needed in 118 is fine, 120 in 118 is listed.
    const auto note = [&](QWidget* widget, const QString& text, int needed, int room) {
        if (hasCyrillic(text)) report.russian = true;
        if (needed > room) {
            report.cutOff.push_back(widget->metaObject()->className() + std::string(" «") +
                                    text.toStdString() + "» needs " + std::to_string(needed) +
                                    ", has " + std::to_string(room));
        }
    };
    for (QLabel* label : root.findChildren<QLabel*>()) {
        // Visibility is asked relative to the root, so labels on hidden pages are left out whether
        // or not the root itself is on screen.
        if (!label->isVisibleTo(&root) || label->text().isEmpty()) continue;
        // The margins and the frame are taken off, leaving the space the text can really use.
        const QRect room = label->contentsRect();
        if (label->wordWrap() || Qt::mightBeRichText(label->text())) {
            // Wrapped or rich text: the height it takes at the label's width.
            note(label, label->text(), label->heightForWidth(room.width()), room.height());
            // Rich text that does not wrap can run out at the side without growing taller, so the
            // height alone would miss it. A document with the label's font and text gives the
            // width it would like, and the report shows the plain words without their tags.
            if (!label->wordWrap()) {
                QTextDocument document;
                document.setDefaultFont(label->font());
                document.setHtml(label->text());
                note(label, document.toPlainText(), static_cast<int>(document.idealWidth()),
                     room.width());
            }
            // The measurement below would count the tags as text, and would take a wrapped
            // paragraph for one long line.
            continue;
        }
        const QFontMetrics metrics(label->font());
        // Each line is measured by itself, since a break in the text starts a new line and only
        // the longest has to fit.
        for (const QString& line : label->text().split('\n')) {
            note(label, line, metrics.horizontalAdvance(line), room.width());
        }
    }
    for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
        // Symbol buttons ("⚙", "↻") are icons drawn as text, sized on purpose.
        const QString text = button->text();
        // A caption without a single letter is skipped, and so is an empty one.
        if (!button->isVisibleTo(&root) ||
            std::none_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); })) {
            continue;
        }
        // The width the button's style asks for its text, margins and indicator.
        note(button, button->text(), button->sizeHint().width(), button->width());
    }
    return report;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// Tests pick these by position: index 1 serves as the connected server and as the one with
// measured results, and index 3 is made unreachable. The four entries also match the number
// signIn() puts in the summary.
ServerList demoServers() {
    return {test::record({{"id", 101},
                          {"name", "Home"},
                          {"host", "203.0.113.10"},
                          {"personal", true},
                          {"country", "de"}}),
            test::record({{"id", 1}, {"host", "198.51.100.1"}, {"country", "nl"}, {"load", 23}}),
            test::record({{"id", 2}, {"host", "198.51.100.2"}, {"country", "us"}, {"load", 64}}),
            test::record({{"id", 3},
                          {"host", "198.51.100.3"},
                          {"country", "gb"},
                          {"load", 91},
                          {"censored", true}})};
}

class RussianLayoutTest : public ::testing::Test {
  protected:
    // The interface language belongs to the whole process, so it is switched once for the suite
    // and put back at the end. This runs before the first SetUp(), so each window is built with
    // Russian texts. The catalogue comes from the build directory.
    static void SetUpTestSuite() {
        initLocalization(std::string(KOVA_TEST_BUILD_DIR) + "/locale");
        applyInterfaceLanguage("ru");
    }
    // Later tests in this process read English again (no "en" catalogue: the keys).
    static void TearDownTestSuite() { applyInterfaceLanguage("en"); }

    void SetUp() override {
        window = std::make_unique<MainWindow>(actions, queue, alerts,
                                              MainWindow::Options{.trayAvailable = true});
        window->show();
    }

    void signIn() {
        // A long address, to strain the place where the account is shown.
        actions.email = "konstantin.konstantinopolsky@example.org";
        window->updateProfileState(ProfileState::Account);
        window->updateAvailableServers(servers, std::nullopt);
        window->updateServerSummary(format(L("%ld servers available").c_str(), 4L));
        // Lets work delayed on the virtual queue run before anything is measured. The tests repeat
        // this after each change of state.
        queue.advanceSeconds(1);
    }

    // Both checks are needed: the first finds texts that do not fit, the second proves that
    // translated texts were measured at all.
    void expectWholeAndRussian(QWidget& root) {
        const LayoutReport report = inspect(root);
        EXPECT_TRUE(report.cutOff.empty()) << joined(report.cutOff);
        EXPECT_TRUE(report.russian) << "no Russian text shown: is the catalogue built?";
    }

    VirtualMainQueue queue;
    test::FakeWindowActions actions;
    test::ScriptedAlerts alerts;
    // Shared as a constant; a test that changes a server works on its own copy.
    const ServerList servers = demoServers();
    std::unique_ptr<MainWindow> window;
};

TEST_F(RussianLayoutTest, SignedOutWithAnError) {
    window->updateProfileState(ProfileState::None);
    window->updateServiceState(ConnectionState::Disconnected,
                               {{"error", L("Invalid email or password")}});
    queue.advanceSeconds(1);
    expectWholeAndRussian(*window);
    // Compared with the catalogue, so a new translation does not break the test.
    EXPECT_EQ(window->loginButton().text().toStdString(), L("Login"));
}

TEST_F(RussianLayoutTest, SignedInConnectingAndConnected) {
    signIn();
    expectWholeAndRussian(*window);

    // The fake's state is changed along with the notice, so the window gets the same answer
    // whichever of the two it goes by.
    actions.state = ConnectionState::Connecting;
    window->updateServiceState(ConnectionState::Connecting, {{"retryCount", 2}, {"maxRetries", 5}});
    queue.advanceSeconds(1);
    expectWholeAndRussian(*window);

    actions.state = ConnectionState::Connected;
    window->updateServiceState(ConnectionState::Connected, Json::object());
    window->updateConnectedServerInfo(servers[1]);
    // These are 700 and 50 times 1024 × 1024 bytes, large enough to give the traffic texts several
    // digits.
    window->updateTrafficStats(734003200ULL, 52428800ULL);
    queue.advanceSeconds(1);
    expectWholeAndRussian(*window);
    // The report is satisfied by Russian anywhere in the window; this asks it of the status line
    // itself.
    EXPECT_TRUE(hasCyrillic(window->statusLabel().text()))
        << window->statusLabel().text().toStdString();
}

TEST_F(RussianLayoutTest, ServerPicker) {
    signIn();
    ServerList shown = servers;
    // Gives the picker three kinds of row at once: measured and good, unreachable, and without any
    // result.
    shown[1].rtt = 38;
    shown[1].access = AccessClass::Good;
    shown[3].access = AccessClass::Unreachable;
    shown[3].reach = 3;
    ServerPicker picker(window.get());
    picker.setUpdatedAt(std::chrono::system_clock::now(), false);
    picker.showRelativeToView(&window->serverButton(), shown, std::nullopt);
    ASSERT_TRUE(picker.isShown());
    expectWholeAndRussian(picker);
    // The rows draw their own texts: a title is elided to its room on purpose; the
    // second line ("unreachable" or the load) has a fixed box.
    for (PickerRow* row : picker.rowWidgets()) {
        const QFontMetrics metrics(row->font());
        // The second line has 110 pixels and is not elided. inspect() cannot see it because the
        // row draws it without a label.
        EXPECT_LE(metrics.horizontalAdvance(row->secondLineText()), 110)
            << row->secondLineText().toStdString();
    }
    // Checked again after the click, since a refresh may change the texts shown.
    picker.refreshClicked();
    expectWholeAndRussian(picker);
}

// Counts take the Russian form their number asks for (1, 2–4, 5–20, 21, 22, 111 …),
// each count of a two-count text its own.
TEST_F(RussianLayoutTest, CountTextsTakeTheirRussianForm) {
    // Spreads the servers over the countries in turn: 5 servers in 3 countries become de, nl, se,
    // de, nl. The country count must lie between 1 and 5, the length of the code table, and not
    // exceed the server count, or fewer countries appear than the case names.
    const auto list = [](int count, int countries) {
        ServerList list;
        for (int i = 0; i < count; ++i) {
            const char* codes[] = {"de", "nl", "se", "jp", "us"};
            list.push_back(test::record(
                {{"id", i + 1}, {"host", "10.0.0.1"}, {"country", codes[i % countries]}}));
        }
        // A missing summary becomes an empty text and so fails the comparison without a crash.
        return directorySummaryText(list).value_or("");
    };
    struct Case {
        int servers, countries;
        const char* expected;
    };
    // 21 takes the singular, but 11 and 111 take the form for many although they also end in 1.
    // With one country the text has a verb that changes with the count; with several it names both
    // counts.
    const Case cases[] = {
        {1, 1, "Доступен 1 сервер"},       {2, 1, "Доступно 2 сервера"},
        {5, 1, "Доступно 5 серверов"},     {11, 1, "Доступно 11 серверов"},
        {21, 1, "Доступен 21 сервер"},     {22, 1, "Доступно 22 сервера"},
        {111, 1, "Доступно 111 серверов"}, {2, 2, "2 сервера в 2 странах"},
        {21, 5, "21 сервер в 5 странах"},  {5, 3, "5 серверов в 3 странах"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list(c.servers, c.countries), c.expected) << c.servers << "/" << c.countries;
    }
    // The count given to LN picks the form, here the one for 2 to 4, while the number printed
    // comes from the format argument. The two have to agree.
    EXPECT_EQ(
        format(
            LN("Loaded profile: %s (%lu servers)", "Loaded profile: %s (%lu servers)", 3).c_str(),
            "work", 3UL),
        "Загружен профиль: work (3 сервера)");
}

}  // namespace
}  // namespace kova
