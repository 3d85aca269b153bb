// The settings window driven through its widgets: the split-tunnel editor's guard on
// unsaved edits (mode switches and closing), "Save", "Curated", the stored settings it
// loads (the old split switch among them) and writes, the import button, the local
// network hint, and the layout at its fixed size.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <filesystem>

#include "split_tunnel/SplitTunnelLists.h"
#include "tests/split_tunnel/SplitTunnelFakes.h"
#include "tests/support/FakeHttpTransport.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"
#include "tests/ui/SettingsWindowPoints.h"
#include "ui/Appearance.h"
#include "ui/SettingsTour.h"
#include "ui/SettingsWindowController.h"

namespace kova {
namespace {

using Window = SettingsWindowController;
// Drives the settings window through its widgets, with settings kept in memory, scripted answers
// to alerts and a fake HTTP transport. A typical test stores settings, opens the window, types or
// clicks, then compares the editor, the stored keys and the alerts shown. Answers are queued with
// pressNext() before the action that raises the question, since the alert is answered while that
// action runs. Mode 0 is off, mode 1 is the bypass list under segment 0, and mode 2 is the
// only-listed list under segment 1. Saves and fetches finish later on the queue, so tests pump it
// until the result appears.
constexpr const char* kBase = "http://127.0.0.1:9";
constexpr const char* kQuestion = "Save changes to the list?";

class SettingsWindowTest : public ::testing::Test {
  protected:
    // The lists belong to the fixture and not to a window, so a save begun by closing a window can
    // still finish, and several windows in one test work on the same lists.
    SettingsWindowTest() {
        lists = std::make_unique<SplitTunnelLists>(SplitTunnelListsPorts{
            .queue = queue,
            .defaults = defaults,
            .resolver = resolver,
            .session = http,
            .currentBase = [] { return std::string(kBase); },
            .configuredBases = {kBase},
            .authToken = [] { return std::optional<std::string>(); },
        });
    }

    ~SettingsWindowTest() override {
        // The window was built on the lists, so it has to go before them.
        window.reset();
        // Saves still resolving are stored before the lists go.
        lists.reset();
    }

    // Settings are loaded on opening, so a test stores them first. Assigning over an existing
    // window would build the new one while the old still lives, which is why the loops reset it
    // first. The tour test passes false to start from a hidden window.
    void open(bool show = true) {
        window = std::make_unique<Window>(SettingsWindowPorts{
            .defaults = defaults,
            .lists = *lists,
            .localNetwork = localNetwork,
            .loginItem = loginItem,
            .alerts = alerts,
            .loadProfileFromFile = [this] { ++imports; },
        });
        if (show) window->showWindow();
    }

    void store(long long mode, const std::string& bypass, const std::string& only) {
        defaults.set("SplitTunnelMode", mode);
        // The last mode other than off is kept under a key of its own, so a window that is
        // switched off still knows which list to show and which mode to return to.
        if (mode != 0) defaults.set("SplitTunnelSubMode", mode);
        // The plain key holds the list for mode 1, the "White" key the one for mode 2. Both are
        // written whatever the mode, as switching segments loads the other one.
        defaults.set("SplitTunnelText", bypass);
        defaults.set("SplitTunnelTextWhite", only);
    }

    // Typed at the end of the editor, as the user does.
    void type(const QString& text) {
        QPlainTextEdit& editor = window->splitTextView();
        editor.setFocus();
        // Text loaded by the program leaves the cursor at the start; without this move the typed
        // text would land in front of it.
        editor.moveCursor(QTextCursor::End);
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0) QTest::keyClick(&editor, Qt::Key_Return);
            QTest::keyClicks(&editor, lines[i]);
        }
    }

    void clearEditor() {
        QPlainTextEdit& editor = window->splitTextView();
        editor.selectAll();
        // Deleted with a key press and not through the text setter, so the window sees an edit by
        // the user.
        QTest::keyClick(&editor, Qt::Key_Delete);
    }

    std::string editor() const { return window->splitTextView().toPlainText().toStdString(); }
    // A mode that was never stored reads as -1, which keeps it apart from 0, the stored "off".
    long long storedMode() const { return defaults.integer("SplitTunnelMode", -1); }
    std::string stored(const char* key) const { return defaults.string(key).value_or(""); }
    // Tells which list is on view, also while split tunnelling is off.
    int shownSegment() const { return window->splitModeSegment(1).isChecked() ? 1 : 0; }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& alert : alerts.shown) out.push_back(alert.title);
        return out;
    }

    test::TempDir home;
    test::WaitableQueue queue;
    MemoryUserDefaults defaults;
    test::FakeAddressResolver resolver;
    // This member and several below are built from ones declared above them, so the declarations
    // cannot be reordered freely.
    test::FakeHttpTransport http{queue};
    test::FixedInterfaces interfaces;
    test::FixedRouter router;
    RecordingLog log;
    LocalNetworkAccess localNetwork{defaults, interfaces, router};
    // The autostart entry is written inside the temporary directory, which keeps the tests out of
    // the user's real autostart folder.
    LoginItem loginItem{
        defaults, log, LoginItemSettings{home.file("autostart"), "net.kova.KOVA", "/usr/bin/kova"}};
    test::ScriptedAlerts alerts;
    std::unique_ptr<SplitTunnelLists> lists;
    std::unique_ptr<Window> window;
    int imports = 0;
};

TEST_F(SettingsWindowTest, CancelKeepsTheSegmentAndTheEdits) {
    store(1, "a.test\n", "w.test\n");
    open();
    // The stored text ends with a line break, so the typed name lands on a second line of its own.
    type("b.test");
    alerts.pressNext(Window::Cancel);
    window->splitModeSegment(1).click();

    ASSERT_EQ(titles(), std::vector<std::string>{kQuestion});
    EXPECT_EQ(alerts.shown[0].text, "Your changes will be lost if you don't save them.");
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
    // A click checks a Qt button before its handler runs, so Cancel has to move the mark back to
    // the segment whose list is still in the editor.
    EXPECT_EQ(shownSegment(), 0);
    EXPECT_EQ(editor(), "a.test\nb.test");
    EXPECT_EQ(storedMode(), 1);
    EXPECT_EQ(stored("SplitTunnelText"), "a.test\n");
    EXPECT_TRUE(window->splitSaveButton().isEnabled());
}

TEST_F(SettingsWindowTest, AnEmptiedOnlyListIsDroppedWithoutAQuestion) {
    store(2, "a.test\n", "w.test\n");
    open();
    clearEditor();
    // A comment is not a site, so the only-listed list counts as empty. Such a list is refused on
    // saving, so leaving it raises no question: the edit is dropped and the stored w.test stays.
    type("# only a comment\n");
    window->splitModeSegment(0).click();

    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(storedMode(), 1);
    EXPECT_EQ(stored("SplitTunnelTextWhite"), "w.test\n");
    EXPECT_EQ(editor(), "a.test\n");
    EXPECT_EQ(window->loadedSplitMode(), 1);
}

TEST_F(SettingsWindowTest, TurningOffWithEditsAsksThenShowsTheStoredListGreyed) {
    store(1, "a.test\n", "w.test\n");
    open();
    const QColor normal = window->splitTextView().palette().color(QPalette::Text);
    type("b.test");
    alerts.pressNext(Window::DontSave);
    window->splitEnableToggle().click();

    EXPECT_EQ(titles(), std::vector<std::string>{kQuestion});
    EXPECT_EQ(storedMode(), 0);
    // The mode goes to 0 but the remembered one stays 1. That is why segment 0 and the bypass list
    // remain on view, greyed.
    EXPECT_EQ(defaults.integer("SplitTunnelSubMode"), 1);
    EXPECT_FALSE(window->splitEnableToggle().isChecked());
    EXPECT_EQ(shownSegment(), 0);
    EXPECT_EQ(editor(), "a.test\n");
    EXPECT_EQ(stored("SplitTunnelText"), "a.test\n");
    QPlainTextEdit& view = window->splitTextView();
    EXPECT_TRUE(view.isReadOnly());
    EXPECT_EQ(view.textInteractionFlags(), Qt::NoTextInteraction);
    // Making an editor read-only does not grey its text in Qt, so the colour in use is compared
    // with the palette's disabled one, and with the normal colour taken before the switch.
    EXPECT_EQ(view.palette().color(QPalette::Text),
              view.palette().color(QPalette::Disabled, QPalette::Text));
    EXPECT_NE(view.palette().color(QPalette::Text), normal);
    EXPECT_FALSE(window->splitModeSegment(0).isEnabled());
    EXPECT_FALSE(window->splitSaveButton().isEnabled());
    EXPECT_FALSE(window->splitLoadButton().isEnabled());
}

TEST_F(SettingsWindowTest, ReenablingRestoresTheLastSegment) {
    store(2, "a.test\n", "w.test\n");
    open();
    window->splitEnableToggle().click();  // a clean editor: no question
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(storedMode(), 0);

    // Shown again after a close, the window reads what is stored.
    window->close();
    window->showWindow();
    EXPECT_FALSE(window->splitEnableToggle().isChecked());
    // The stored mode is 0 at this point, so the segment can only come from the remembered mode,
    // 2.
    EXPECT_EQ(shownSegment(), 1);
    EXPECT_EQ(editor(), "w.test\n");
    EXPECT_EQ(window->splitInstrLabel().text().toStdString(),
              "Only these sites use the VPN — everything else is direct (one domain or IP/CIDR "
              "per line):");

    window->splitEnableToggle().click();
    EXPECT_EQ(storedMode(), 2);
    EXPECT_EQ(window->currentMode(), 2);
    EXPECT_FALSE(window->splitTextView().isReadOnly());
}

TEST_F(SettingsWindowTest, SavingInsideASwitchThatFailsValidationKeepsTheEditedMode) {
    store(1, "a.test\n", "w.test\n");
    open();
    type("10.0.0.1/40");
    alerts.pressNext(Window::Save);
    window->splitModeSegment(1).click();

    // Answering "Save" runs the check on the list. Its failure raises the second alert and calls
    // off the switch, so the bad text stays in the editor to be corrected and the stored list is
    // untouched.
    EXPECT_EQ(titles(), (std::vector<std::string>{kQuestion, "Check line 2 of the list"}));
    EXPECT_EQ(shownSegment(), 0);
    EXPECT_TRUE(window->splitEnableToggle().isChecked());
    EXPECT_EQ(storedMode(), 1);
    EXPECT_EQ(stored("SplitTunnelText"), "a.test\n");
    EXPECT_EQ(editor(), "a.test\n10.0.0.1/40");
}

TEST_F(SettingsWindowTest, SavingInsideASwitchStoresTheEditedListThenSwitches) {
    store(1, "a.test\n", "w.test\n");
    open();
    type("192.0.2.7");
    alerts.pressNext(Window::Save);
    window->splitModeSegment(1).click();

    EXPECT_EQ(storedMode(), 2);
    EXPECT_EQ(editor(), "w.test\n");
    // The mode and the editor change at once, but the edited list is stored only after its entries
    // are resolved. The wait therefore comes after those two checks.
    ASSERT_TRUE(queue.pumpUntil([&] { return stored("SplitTunnelText") == "a.test\n192.0.2.7"; }));
    // Back to the bypass list: it shows the saved text, with nothing to save.
    window->splitModeSegment(0).click();
    EXPECT_EQ(editor(), "a.test\n192.0.2.7");
    EXPECT_FALSE(window->splitSaveButton().isEnabled());
    EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(SettingsWindowTest, SaveFollowsWhetherTheTextDiffersFromTheStoredList) {
    store(1, "a.test", "");
    open();
    QPushButton& save = window->splitSaveButton();
    EXPECT_FALSE(save.isEnabled());
    type("x");
    EXPECT_TRUE(save.isEnabled());
    // Backspace leaves "a.test" again, equal to what is stored. The button compares texts, so it
    // goes off although the user has typed.
    QTest::keyClick(&window->splitTextView(), Qt::Key_Backspace);
    EXPECT_FALSE(save.isEnabled()) << "the stored text typed back";

    type("\n192.0.2.8");
    save.click();
    // Saved as far as the window is concerned at once; stored once resolved.
    EXPECT_FALSE(save.isEnabled());
    ASSERT_TRUE(queue.pumpUntil([&] { return stored("SplitTunnelText") == "a.test\n192.0.2.8"; }));
    EXPECT_FALSE(save.isEnabled());
    EXPECT_EQ(window->splitStatusLabel().text().toStdString(),
              "Changes will take effect on next connect");
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(SettingsWindowTest, SavingAnEmptyOnlyListIsRefused) {
    store(2, "", "w.test\n");
    open();
    clearEditor();
    window->splitSaveButton().click();
    EXPECT_EQ(titles(), std::vector<std::string>{"Add at least one site"});
    EXPECT_EQ(stored("SplitTunnelTextWhite"), "w.test\n");
    // The refused text still differs from the stored list, so the user can add a site and save
    // again.
    EXPECT_TRUE(window->splitSaveButton().isEnabled());
}

TEST_F(SettingsWindowTest, ClosingWithEditsAsks) {
    struct Case {
        const char* name;
        Window::SaveAnswer answer;
        bool closes;
        const char* storedAfter;
    };
    const Case cases[] = {
        {"Cancel keeps the window and the edits", Window::Cancel, false, "a.test\n"},
        {"Don't Save closes and forgets the edits", Window::DontSave, true, "a.test\n"},
        {"Save closes and stores", Window::Save, true, "a.test\n192.0.2.9"},
    };
    // Each row stores the list afresh and opens a new window, so an earlier row's edits cannot
    // leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(1, "a.test\n", "");
        alerts.shown.clear();
        open();
        type("192.0.2.9");
        alerts.pressNext(c.answer);
        window->close();
        EXPECT_EQ(titles(), std::vector<std::string>{kQuestion});
        EXPECT_EQ(window->isVisible(), !c.closes);
        // Only the "Save" row has to wait for the queue. In the other two the stored list already
        // has the expected text.
        ASSERT_TRUE(queue.pumpUntil([&] { return stored("SplitTunnelText") == c.storedAfter; }));
        // A closed window falls back to the stored text: the old list after "Don't Save", the
        // edited one after "Save". After "Cancel" the edits are still there.
        EXPECT_EQ(editor(), c.closes ? c.storedAfter : "a.test\n192.0.2.9");
        window.reset();
    }
    // A clean editor closes without a question.
    alerts.shown.clear();
    open();
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(SettingsWindowTest, CuratedAsksOnlyWhenTheEditorHasText) {
    // Only entries marked as recommended reach the editor, in order of name: z.test and b.test
    // become "b.test\nz.test", while n.test is left out.
    const std::string payload =
        R"({"lists":{"black":{"z.test":{"cidrs":["198.51.100.0/24"],"recommended":true},)"
        R"("b.test":{"cidrs":["192.0.2.0/24"],"recommended":true},)"
        R"("n.test":{"cidrs":["203.0.113.0/24"]}}}})";
    http.on(std::string(kBase) + "/bypass/curated", test::FakeHttpTransport::answer(200, payload));
    struct Case {
        const char* name;
        const char* text;
        // The number is the button's index, 0 for "Replace" and 1 for "Cancel". Empty means that
        // no question may appear at all.
        std::optional<int> answer;  // the "Replace the current list?" answer, if asked
        bool fetches;
    };
    const Case cases[] = {
        {"an empty editor fetches at once", "", std::nullopt, true},
        {"blank lines count as empty", " \n\t\n", std::nullopt, true},
        {"text, answered Replace", "a.test", 0, true},
        {"text, answered Cancel", "a.test", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(1, c.text, "");
        alerts.shown.clear();
        open();
        // One transport serves all rows and keeps its calls, so each row counts from where the
        // previous one stopped.
        const std::size_t callsBefore = http.callCount();
        if (c.answer) alerts.pressNext(*c.answer);
        window->splitLoadButton().click();

        if (c.answer) {
            ASSERT_EQ(titles(), std::vector<std::string>{"Replace the current list?"});
            EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Replace", "Cancel"}));
        } else {
            EXPECT_TRUE(alerts.shown.empty());
        }
        if (!c.fetches) {
            // Runs what is queued first, so that a fetch started in spite of "Cancel" would show
            // up in the call count.
            queue.runPending();
            EXPECT_EQ(http.callCount(), callsBefore);
            EXPECT_EQ(editor(), c.text);
            window.reset();
            continue;
        }
        // Looked at before the queue is pumped, since the answer to the fetch arrives there and
        // ends the loading state.
        EXPECT_EQ(window->splitStatusLabel().text().toStdString(), "Loading curated list…");
        EXPECT_FALSE(window->splitLoadButton().isEnabled());
        ASSERT_TRUE(queue.pumpUntil([&] { return editor() == "b.test\nz.test"; }));
        EXPECT_TRUE(window->splitLoadButton().isEnabled());
        // The fetched list is only an unsaved edit that differs from the stored text, hence "Save"
        // is on.
        EXPECT_TRUE(window->splitSaveButton().isEnabled());
        EXPECT_EQ(stored("SplitTunnelText"), c.text) << "not saved until Save";
        ASSERT_EQ(http.callCount(), callsBefore + 1);
        EXPECT_EQ(http.call(callsBefore).request.url, std::string(kBase) + "/bypass/curated");
        window.reset();
    }
}

// The picture tour's walk through the window: every mode pictured, the curated list
// loaded and dropped at the question, and the window left as it was found.
TEST_F(SettingsWindowTest, TheTourPicturesEachModeSavesNothingAndRestoresTheOpenedMode) {
    http.on(std::string(kBase) + "/bypass/curated",
            test::FakeHttpTransport::answer(
                200,
                R"({"lists":{"black":{"c.test":{"cidrs":["192.0.2.0/24"],"recommended":true}}}})"));
    store(2, "a.test\n", "w.test\n");
    open(false);
    std::vector<std::string> pictures;
    bool finished = false;
    // Takes the place of saving to a file: it notes the moment's name and checks that the picture
    // has the window's full size.
    SettingsTour tour(*window, queue, [&](const QPixmap& picture, const std::string& moment) {
        EXPECT_EQ(picture.size(), QSize(Window::kWidth, Window::kHeight)) << moment;
        pictures.push_back(moment);
        return true;
    });
    alerts.pressNext(0);  // "Replace": the bypass list has text
    // Answers are used in the order queued: first the one for replacing the bypass list, then this
    // one, when the tour leaves the curated text unsaved to change the mode.
    alerts.pressNext(Window::DontSave);
    tour.start([&] { finished = true; });
    const QString loading = QString::fromStdString("Loading curated list…");
    // The loop gives up after 300 steps of 100 ms, or 30 s of queue time, so a stuck tour fails
    // the test instead of hanging it.
    for (int step = 0; step < 300 && !finished; ++step) {
        queue.advance(std::chrono::milliseconds(100));
        // The clock stands still while the curated list loads; otherwise the tour's time could run
        // on before the fetch had its answer.
        ASSERT_TRUE(queue.pumpUntil([&] { return window->splitStatusLabel().text() != loading; }));
    }

    ASSERT_TRUE(finished);
    // The question is answered here by the script, so it has no picture of its own.
    EXPECT_EQ(pictures, (std::vector<std::string>{"settings", "settings-split-off",
                                                  "settings-all-except-listed", "settings-curated",
                                                  "settings-only-listed"}));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Replace the current list?", kQuestion}));
    EXPECT_EQ(storedMode(), 2);
    EXPECT_EQ(stored("SplitTunnelText"), "a.test\n");
    EXPECT_EQ(stored("SplitTunnelTextWhite"), "w.test\n");
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SettingsWindowTest, AFailedCuratedFetchKeepsTheText) {
    http.on(std::string(kBase) + "/bypass/curated", test::FakeHttpTransport::answer(500, "{}"));
    store(1, "", "");
    open();
    // Nothing is stored, so it is this unsaved text that raises the question. Answering "Replace"
    // must not clear the editor yet, as the text has to survive a fetch that fails.
    type("keep.test");
    alerts.pressNext(0);
    window->splitLoadButton().click();
    ASSERT_TRUE(queue.pumpUntil([&] {
        return window->splitStatusLabel().text().toStdString() == "Could not load curated list";
    }));
    EXPECT_EQ(editor(), "keep.test");
    EXPECT_TRUE(window->splitLoadButton().isEnabled());
}

TEST_F(SettingsWindowTest, TheOldSplitSwitchOpensInTheBypassMode) {
    struct Case {
        const char* name;
        Json stored;
        bool on;
        long long modeAfter;
    };
    // An old switch that is on becomes stored mode 1 on opening. One that is off writes no mode,
    // so storedMode() returns its -1. Where a mode is stored as well, the old switch has no say: 0
    // keeps the feature off although the switch is true.
    const Case cases[] = {
        {"only the old switch, on", Json{{"SplitTunnelEnabled", true}}, true, 1},
        {"the old switch off", Json{{"SplitTunnelEnabled", false}}, false, -1},
        {"a mode stored beside it wins", Json{{"SplitTunnelEnabled", true}, {"SplitTunnelMode", 0}},
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object is given new contents and not replaced by another, since the lists made in
        // the constructor were handed this one. Without it the keys of the previous row would
        // remain.
        defaults = MemoryUserDefaults();
        for (const auto& [key, value] : c.stored.items()) defaults.set(key, value);
        open();
        EXPECT_EQ(window->splitEnableToggle().isChecked(), c.on);
        EXPECT_EQ(shownSegment(), 0);
        EXPECT_EQ(storedMode(), c.modeAfter);
        window.reset();
    }
}

TEST_F(SettingsWindowTest, ControlsLoadAndStoreTheirSettings) {
    // No entry in the pop-up matches this code, so the window falls back to the first one, index
    // 0.
    defaults.set("Language", "de");
    defaults.set("LocalNetworkAccess", false);
    open();
    EXPECT_TRUE(window->startAtLoginCheckbox().isChecked()) << "registered default";
    EXPECT_FALSE(window->autoConnectCheckbox().isChecked());
    EXPECT_FALSE(window->localNetworkCheckbox().isChecked());
    EXPECT_EQ(window->languagePopup().currentIndex(), 0) << "a language not offered";
    EXPECT_EQ(window->localNetworkCheckbox().toolTip().toStdString(),
              LocalNetworkAccess::lanHintText());

    window->startAtLoginCheckbox().click();
    // Read with true as the fallback, so only a false that was really stored passes.
    EXPECT_FALSE(defaults.boolValue("StartAtLogin", true));
    window->startAtLoginCheckbox().click();
    EXPECT_TRUE(defaults.boolValue("StartAtLogin"));
    EXPECT_TRUE(std::filesystem::exists(loginItem.autostartPath()));
    window->autoConnectCheckbox().click();
    EXPECT_TRUE(defaults.boolValue("AutoConnect"));
    window->localNetworkCheckbox().click();
    EXPECT_TRUE(localNetwork.localNetworkAccess());

    QComboBox& language = window->languagePopup();
    language.setCurrentIndex(2);
    // Qt sends activated() when the user picks an entry, not when the index is set from code, so
    // the test has to send it itself.
    emit language.activated(2);
    EXPECT_EQ(defaults.string("Language"), "ru");
}

TEST_F(SettingsWindowTest, ImportAsksTheControllerThenCloses) {
    store(1, "a.test\n", "");
    open();
    window->importButton().click();
    EXPECT_EQ(imports, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(alerts.shown.empty());

    // Unsaved list edits are asked about before the window goes.
    window->showWindow();
    type("b.test");
    alerts.pressNext(Window::Cancel);
    window->importButton().click();
    // The import is asked for before the window tries to close. "Cancel" therefore keeps the
    // window and the edits but does not hold back the second import.
    EXPECT_EQ(imports, 2);
    EXPECT_EQ(titles(), std::vector<std::string>{kQuestion});
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(editor(), "a.test\nb.test");
}

TEST_F(SettingsWindowTest, TheHelpButtonShowsAndHidesTheHint) {
    open();
    // The hint exists only while it is shown: the accessor returns null before the first click and
    // again after the second.
    EXPECT_EQ(window->localNetworkHelpPopover(), nullptr);
    window->localNetworkHelpButton().click();
    QWidget* popover = window->localNetworkHelpPopover();
    ASSERT_NE(popover, nullptr);
    auto* hint = popover->findChild<QLabel*>(QStringLiteral("lanHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text().toStdString(), LocalNetworkAccess::lanHintText());
    EXPECT_EQ(hint->width(), Window::kHelpWidth);
    // The text wraps at the fixed width, so the label must be at least as high as its wrapped
    // lines or the last ones would be cut.
    EXPECT_GE(hint->height(), hint->heightForWidth(Window::kHelpWidth));
    // Anchored to the button.
    const QPoint button = window->localNetworkHelpButton().mapToGlobal(QPoint(0, 0));
    EXPECT_NEAR(popover->pos().x(), button.x(), 2);
    EXPECT_GT(popover->pos().y(), button.y());
    window->localNetworkHelpButton().click();
    EXPECT_EQ(window->localNetworkHelpPopover(), nullptr);
}

// Every control fits the fixed window at 14 points, top to bottom in order, with the
// 20-point left margin, and no text is cut off.
TEST_F(SettingsWindowTest, EveryControlFitsTheWindowInOrder) {
    store(2, "", "");
    open();
    EXPECT_EQ(window->size(), QSize(Window::kWidth, Window::kHeight));
    EXPECT_EQ(window->windowTitle().toStdString(), "Settings");
    // Listed from top to bottom, as the loop compares each control with the one before. "Save" is
    // not here because it shares a row with the curated button; it is checked on its own further
    // down.
    const std::pair<const char*, QWidget*> order[] = {
        {"start at login", &window->startAtLoginCheckbox()},
        {"auto-connect", &window->autoConnectCheckbox()},
        {"local network", &window->localNetworkCheckbox()},
        {"language", &window->languagePopup()},
        {"import", &window->importButton()},
        {"split tunneling", &window->splitEnableToggle()},
        {"segments", &window->splitModeSegment(0)},
        {"instruction", &window->splitInstrLabel()},
        {"editor", &window->splitTextView()},
        {"status", &window->splitStatusLabel()},
        {"curated", &window->splitLoadButton()},
    };
    // Both side margins are eased by one point: with a margin of 20 a control may begin at 19.
    const QRect inside = window->rect().adjusted(Window::kMargin - 1, 0, -Window::kMargin + 1, 0);
    int lastBottom = 0;
    for (const auto& [name, widget] : order) {
        SCOPED_TRACE(name);
        const QRect box(widget->mapTo(window.get(), QPoint(0, 0)), widget->size());
        EXPECT_TRUE(inside.contains(box))
            << box.x() << "," << box.y() << " " << box.width() << "x" << box.height();
        // QRect::bottom() is top + height - 1, so a control at 40 that is 20 high ends at 59, and
        // the next may not begin above that.
        EXPECT_GE(box.top(), lastBottom);
        EXPECT_GE(box.height(), widget->minimumSizeHint().height());
        lastBottom = box.bottom();
        EXPECT_EQ(widget->font().pixelSize(), kFontPointSize);
        // Buttons and the pop-up show their text on one line, so their size hint gives the width
        // it needs. The instruction wraps, and is checked by its height instead.
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)) {
            EXPECT_GE(widget->width(), widget->sizeHint().width()) << "text cut off";
        }
    }
    EXPECT_EQ(window->startAtLoginCheckbox().mapTo(window.get(), QPoint(0, 0)).x(),
              Window::kMargin);
    EXPECT_TRUE(window->splitEnableToggle().font().bold());
    // The two-line instruction and the editor keep room for their text.
    QLabel& instruction = window->splitInstrLabel();
    EXPECT_GE(instruction.height(), instruction.heightForWidth(instruction.width()));
    EXPECT_GE(window->splitTextView().height(), 100);
    const QRect save(window->splitSaveButton().mapTo(window.get(), QPoint(0, 0)),
                     window->splitSaveButton().size());
    EXPECT_TRUE(inside.contains(save));
    EXPECT_EQ(window->splitSaveButton().geometry().top(),
              window->splitLoadButton().geometry().top());

    // The points the real-display test clicks.
    EXPECT_EQ(window->childAt(test::kSettingsOnlyListedX, test::kSettingsOnlyListedY),
              &window->splitModeSegment(1));
    // childAt() returns the innermost widget. In a text editor that is normally the viewport lying
    // over it, so a child of the editor counts as a hit too.
    QWidget* inEditor = window->childAt(test::kSettingsEditorX, test::kSettingsEditorY);
    EXPECT_TRUE(inEditor == &window->splitTextView() ||
                window->splitTextView().isAncestorOf(inEditor));
}

}  // namespace
}  // namespace kova
