// The controller's update check and offer over a scripted source, on virtual time: what
// each outcome shows, logs and opens, and that the completion runs once, after dialogs.
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "core/VirtualMainQueue.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"
#include "tests/updates/UpdateTestSupport.h"
#include "updates/UpdateRecord.h"

using namespace kova;
using namespace kova::test;

namespace {

constexpr const char* kSite = ScriptedUpdateSource::kSite;

}  // namespace

class UpdateCheckTest : public ::testing::Test {
  protected:
    // The window has to be shown before a test reads it: the factory fills the window pointer,
    // which is null until then.
    void SetUp() override {
        ASSERT_TRUE(makeDirectories(downloads));
        app.showMainWindow();
    }

    // Wraps a record under the "linux" key, the platform the controller looks up in the reply.
    static Json versionsWith(Json record) { return Json{{"linux", std::move(record)}}; }

    // Runs a check to its end; the number of times the completion ran.
    int check(bool manual) {
        // The callbacks hold this local by reference, so the queue is run before returning. A
        // count of 0 would mean the completion was lost, 2 that it ran twice.
        int completions = 0;
        if (manual) {
            app.checkForUpdatesShowUpToDate(true, [&] {
                // Remembers how many dialogs had been shown when the completion ran, which lets a
                // test prove the order of the two.
                alertsAtCompletion = alerts.shown.size();
                ++completions;
            });
        } else {
            app.checkForUpdatesWithCompletion([&] {
                alertsAtCompletion = alerts.shown.size();
                ++completions;
            });
        }
        // Nothing runs by itself on the virtual queue; this carries out the posted work on the
        // test's own thread.
        queue.runPending();
        return completions;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& m : window->messages) texts.push_back(m.text);
        return texts;
    }

    TempDir dir;
    std::string downloads = dir.file("Downloads");
    VirtualMainQueue queue;
    MemoryUserDefaults defaults;
    RecordingLog systemLog;
    FakeStatusMenu menu;
    ScriptedAlerts alerts;
    ScriptedUpdateSource source{queue};
    RecordingInstaller installer;
    RecordingUrlOpener browser;
    RecordingMainWindow* window = nullptr;
    // Read through the lambda in the ports whenever the controller asks, so a test can change or
    // empty it after app is built.
    std::optional<std::string> downloadsFolder = downloads;
    std::size_t alertsAtCompletion = 0;
    AppDelegate app{AppPorts{
        .queue = queue,
        .defaults = defaults,
        .systemLog = systemLog,
        .statusMenu = menu,
        .alerts = alerts,
        .makeMainWindow = RecordingMainWindow::factoryInto(window),
        .dataHome = dir.path(),
        .updateSource = &source,
        .packageInstaller = &installer,
        .urlOpener = &browser,
        .downloadsFolder = [this] { return downloadsFolder; },
    }};
};

TEST_F(UpdateCheckTest, NoNewerVersionIsReportedOnlyByAManualCheck) {
    // Taken from the build itself, so the "same version" rows hold whatever version is being
    // built. It must outlive the rows, which keep pointers into it.
    const std::string local = localUpdateVersion();
    struct Row {
        const char* name;
        const char* remote;
        bool manual;
    };
    const Row rows[] = {
        {"manual, same version", local.c_str(), true},
        {"manual, older version", "0.9", true},
        {"launch check, same version", local.c_str(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture is shared by all rows, so earlier dialogs are dropped before counting.
        alerts.shown.clear();
        source.versions = versionsWith(Json{{"version", row.remote}, {"file", "kova.deb"}});
        EXPECT_EQ(check(row.manual), 1);
        if (row.manual) {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0].title, "No Updates Available");
            EXPECT_EQ(alerts.shown[0].text, "You're running the latest version (" + local + ").");
            EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
            EXPECT_EQ(alerts.shown[0].style, AlertStyle::Informational);
            EXPECT_EQ(alertsAtCompletion, 1u) << "completion ran before the dialog closed";
        } else {
            EXPECT_TRUE(alerts.shown.empty());
        }
        // A version that isn't newer leaves no offer behind, whichever way the check was started.
        EXPECT_FALSE(app.updateAvailable);
        EXPECT_FALSE(app.pendingUpdateInfo);
    }
}

TEST_F(UpdateCheckTest, AFailedOrUnusableReplyEndsQuietlyAndStillCompletes) {
    struct Row {
        const char* name;
        Result<Json> reply;
        const char* systemLine;  // null: none
    };
    // Only the first row is a failed request. The others are valid JSON of the wrong shape, such
    // as 99 as a number where text is needed, and must not raise an offer even though 99 would be
    // newer.
    const Row rows[] = {
        {"transport error", Error{"APIClientErrorDomain", -1, "All API URLs unreachable"},
         "KOVA: Update check failed: All API URLs unreachable"},
        {"no platform record", Json{{"macos", {{"version", "99"}}}}, nullptr},
        {"version not text", versionsWith(Json{{"version", 99}}), nullptr},
        {"record not an object", Json{{"linux", "99"}}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        systemLog.clear();
        source.versions = row.reply;
        // A manual check is used because it is the kind that does show a dialog when the version
        // is current; here it must stay silent too.
        EXPECT_EQ(check(true), 1);
        EXPECT_TRUE(alerts.shown.empty());
        if (row.systemLine) {
            EXPECT_TRUE(systemLog.contains(row.systemLine));
        }
        // The failure reaches the system log only, never the window's log panel.
        for (const auto& line : window->logLines()) {
            EXPECT_EQ(line.find("Update check failed"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(window->messages.empty());
}

TEST_F(UpdateCheckTest, TheOfferShowsVersionTitleAndNotesLink) {
    // The language picks both the title and the lang= part of the notes link.
    defaults.set("Language", "ru");
    struct Row {
        const char* name;
        Json title;
        std::vector<std::string> lines;
    };
    // The title may be plain text or a table by language. The lookup goes from "ru" to "en" and
    // then gives up: a table with only "de" yields no line.
    const Row rows[] = {
        {"plain title", "Faster connects", {"Version 7.1", "Faster connects"}},
        {"title in the language",
         Json{{"ru", "Быстрее"}, {"en", "Faster"}},
         {"Version 7.1", "Быстрее"}},
        {"English fallback",
         Json{{"de", "Schneller"}, {"en", "Faster"}},
         {"Version 7.1", "Faster"}},
        {"neither: no title line", Json{{"de", "Schneller"}}, {"Version 7.1"}},
        {"empty title: no title line", "", {"Version 7.1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        alerts.shown.clear();
        browser.opened.clear();
        // Answers are queued by button index before the check, since the dialog opens while
        // check() runs.
        alerts.pressNext(1);  // "Later"
        source.versions =
            versionsWith(Json{{"version", "7.1"}, {"title", row.title}, {"file", "kova.deb"}});
        EXPECT_EQ(check(false), 1);
        ASSERT_EQ(alerts.shown.size(), 1u);
        const AlertSpec& offer = alerts.shown[0];
        EXPECT_EQ(offer.title, "Update Available");
        EXPECT_EQ(offer.style, AlertStyle::Informational);
        EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Update", "Later"}));
        EXPECT_EQ(offer.accessoryLines, row.lines);
        ASSERT_TRUE(offer.accessoryLink);
        EXPECT_EQ(offer.accessoryLink->text, "More details");
        // Pressed after the check has ended, so the link's action must still work once the dialog
        // is gone.
        offer.accessoryLink->activate();
        EXPECT_EQ(browser.opened,
                  std::vector<std::string>{std::string(kSite) +
                                           "/whats-new.php?platform=linux&lang=ru#linux-7.1"});
        EXPECT_EQ(alertsAtCompletion, 1u);
    }
    // "Later" declines the download but keeps the update pending, with its record and the window's
    // message still in place.
    EXPECT_TRUE(app.updateAvailable);
    ASSERT_TRUE(app.pendingUpdateInfo);
    EXPECT_EQ((*app.pendingUpdateInfo)["version"], "7.1");
    EXPECT_EQ(window->messages.back().text, "Update available");
    EXPECT_EQ(window->messages.back().kind, MessageKind::OrangeUpper);
    EXPECT_TRUE(source.downloads.empty()) << "\"Later\" started a download";
}

TEST_F(UpdateCheckTest, WithoutAUsableFileNameOrDownloadsFolderTheInstallPageOpens) {
    struct Row {
        const char* name;
        Json file;
        bool haveDownloads;
    };
    const Row rows[] = {
        {"no file", Json(), true},
        {"empty file", "", true},
        {"file name with a path", "../../.bashrc", true},
        {"no Downloads folder", "kova.deb", false},
    };
    // "Update" is pressed in each row, yet nothing can be downloaded: the name is missing, empty
    // or would lead out of the folder, or there is no folder to save into.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        browser.opened.clear();
        downloadsFolder = row.haveDownloads ? std::optional<std::string>(downloads) : std::nullopt;
        Json record{{"version", "7.1"}};
        // A null stands for a record without the field, which is a different case from an empty
        // name.
        if (!row.file.is_null()) record["file"] = row.file;
        source.versions = versionsWith(record);
        alerts.pressNext(0);  // "Update"
        EXPECT_EQ(check(false), 1);
        EXPECT_EQ(browser.opened,
                  std::vector<std::string>{std::string(kSite) + "/install.php#linux"});
        EXPECT_TRUE(source.downloads.empty());
    }
}

TEST_F(UpdateCheckTest, ProgressShowsEachWholePercentOnceAndAFailedDownloadOffersThePage) {
    source.versions = versionsWith(Json{{"version", "7.1"}, {"file", "kova.deb"}});
    // Fractions are cut down to whole percents, not rounded: 0.004 and 0.0099 give 0%, 0.01 and
    // 0.015 give 1%, and 0.999 gives 99%. A percent already shown isn't repeated, so eight reports
    // make five messages.
    source.fractions = {0.0, 0.004, 0.0099, 0.01, 0.015, 0.5, 0.999, 1.0};
    source.downloadError = Error{"APIClientErrorDomain", -1, "All API URLs unreachable"};
    // The two answers are used in order, the first for the offer and the second for the failure
    // dialog.
    alerts.pressNext(0);  // "Update"
    alerts.pressNext(0);  // "Open Download Page"
    EXPECT_EQ(check(false), 1);
    // Runs whatever is still queued after the check, so the download's outcome is settled before
    // it is examined.
    queue.runPending();

    ASSERT_EQ(source.downloads.size(), 1u);
    EXPECT_EQ(source.downloads[0].first, "kova.deb");
    // The folder is empty, so the file keeps its plain name without a number.
    EXPECT_EQ(source.downloads[0].second, joinPath(downloads, "kova.deb"));
    // The last entry matters: after the failure the window goes back to the offer instead of
    // staying at 100%.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Update available", "Downloading update...",
                                        "Downloading update... 0%", "Downloading update... 1%",
                                        "Downloading update... 50%", "Downloading update... 99%",
                                        "Downloading update... 100%", "Update available"}));
    EXPECT_TRUE(systemLog.contains("KOVA: Downloading kova.deb..."));
    EXPECT_TRUE(systemLog.contains("KOVA: Update download failed: All API URLs unreachable"));
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].title, "Update Failed");
    EXPECT_EQ(alerts.shown[1].text,
              "The update could not be downloaded. You can try again later, or open the "
              "download page.");
    EXPECT_EQ(alerts.shown[1].buttons, (std::vector<std::string>{"Open Download Page", "Later"}));
    EXPECT_EQ(browser.opened, std::vector<std::string>{std::string(kSite) + "/install.php#linux"});
    // A failed download must not reach the installer, even though progress had reached 100%.
    EXPECT_TRUE(installer.handedOn.empty());
}
