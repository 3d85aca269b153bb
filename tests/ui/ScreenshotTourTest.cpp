// The window's picture tour on virtual time: which moments it keeps, when it turns the
// switch off, and how it ends.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "core/VirtualMainQueue.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/ServerRecords.h"
#include "tests/support/TempDir.h"
#include "tests/ui/FakeWindowActions.h"
#include "ui/Appearance.h"
#include "ui/MainWindow.h"
#include "ui/ScreenshotTour.h"
#include "ui/ServerPicker.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

// Drives a ScreenshotTour over a MainWindow whose actions, alerts and queue are fakes. A test
// plays the service: it pushes profile, server, state and traffic updates into the window, then
// advances the virtual clock so that the tour can take its picture or time out. Results are read
// back from the saved files, the text written to `out` and the status given to the finish
// callback. The window must be up before startTour() runs, and names() needs a tour that has been
// started.
class ScreenshotTourTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window = std::make_unique<MainWindow>(actions, queue, alerts,
                                              MainWindow::Options{.trayAvailable = false});
        window->show();
        window->updateProfileState(ProfileState::None);
    }

    // The limit counts the queue's virtual time, so a test reaches it with queue.advance(). The
    // callback passed to start() counts how often the tour asks for a sign-in. A failed
    // ASSERT_FALSE leaves only this helper, not the test that called it.
    void startTour(Duration limit = ScreenshotTour::kDefaultTimeLimit) {
        tour = std::make_unique<ScreenshotTour>(
            *window, queue, dir.file("shots"), out, [this](int status) { finished = status; },
            limit);
        ASSERT_FALSE(tour->start([this] { ++signIns; }));
    }

    // The fake gets the new state before the window is told, so whoever asks the actions for it
    // during the update sees the same state as the one announced.
    void show(ConnectionState state) {
        actions.state = state;
        window->updateServiceState(state, Json::object());
    }

    // The saved files' names, in the order taken.
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (const auto& path : tour->saved()) {
            list.push_back(std::filesystem::path(path).filename().string());
            // A name in the list does not prove that a picture was written, so the size is checked
            // too; file_size throws when there is no such file.
            EXPECT_TRUE(std::filesystem::file_size(path) > 0) << path;
        }
        return list;
    }

    // Members are destroyed in reverse order: the tour goes before the window and the stream it
    // was given, and the window goes before the queue, actions and alerts it was built on.
    test::TempDir dir;
    VirtualMainQueue queue;
    test::FakeWindowActions actions;
    test::ScriptedAlerts alerts;
    std::unique_ptr<MainWindow> window;
    std::ostringstream out;
    // Empty until the finish callback runs, so a tour still under way differs from one that ended
    // with 0.
    std::optional<int> finished;
    int signIns = 0;
    std::unique_ptr<ScreenshotTour> tour;
};

TEST_F(ScreenshotTourTest, EachMomentOnceThenPickerSwitchOffAndAFinishWithZero) {
    startTour();
    // start() itself asks for nothing. The signed-out picture and the request to sign in both come
    // when the queue first runs.
    EXPECT_EQ(signIns, 0) << "signed in before the first picture";
    queue.runPending();
    EXPECT_EQ(signIns, 1);
    ASSERT_EQ(names(), std::vector<std::string>{"01-signed-out.png"});

    window->updateProfileState(ProfileState::Account);
    window->updateAvailableServers({test::record({{"id", 1}, {"host", "127.0.0.2"}}),
                                    test::record({{"id", 2}, {"host", "127.0.0.3"}})},
                                   1);
    // A state has to last a while before it is pictured. One second is enough, while the 100 ms of
    // Connecting in the next test is too short.
    queue.advance(1s);
    show(ConnectionState::Connecting);
    queue.advance(1s);
    show(ConnectionState::Connected);
    queue.advance(1s);
    // The first reading only sets the counters; the tour waits until they move.
    window->updateTrafficStats(0, 0);
    queue.advance(1s);
    EXPECT_EQ(names().size(), 4u);
    window->updateTrafficStats(0, 0);
    queue.advance(1s);
    EXPECT_EQ(names().size(), 4u) << "counters that did not move";
    window->updateTrafficStats(48 * 1024, 6 * 1024);
    // Two steps of 400 ms show the tour between its moves: the picker is open after the first,
    // then closed with the disconnect requested after the second. A single step of 800 ms would
    // show only the end.
    queue.advance(400ms);
    ASSERT_NE(window->serverPicker(), nullptr);
    EXPECT_TRUE(window->serverPicker()->isShown());
    // The switch must stay on while the picker is up. There may be no calls yet, so empty() is
    // tested before back() is used.
    EXPECT_TRUE(actions.calls.empty() || actions.calls.back() != "disconnect");
    queue.advance(400ms);
    EXPECT_FALSE(window->serverPicker()->isShown());
    ASSERT_FALSE(actions.calls.empty());
    EXPECT_EQ(actions.calls.back(), "disconnect");
    // Asking for the disconnect does not end the tour. It still waits for the window to report
    // Disconnected, which gives the last picture.
    EXPECT_FALSE(finished);

    show(ConnectionState::Disconnected);
    queue.advance(400ms);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(names(),
              (std::vector<std::string>{"01-signed-out.png", "02-signed-in.png",
                                        "03-connecting.png", "04-connected.png", "05-counters.png",
                                        "06-server-picker.png", "07-disconnected.png"}));
    for (const auto& path : tour->saved()) {
        EXPECT_NE(out.str().find("Screenshot: " + path + "\n"), std::string::npos) << path;
    }
    EXPECT_NE(out.str().find("Screenshots: 7 in " + dir.file("shots")), std::string::npos);

    // The pictures show the switch at rest: knob on the right in white, the track in the
    // moment's colour (the queue's time is virtual, so the animations had no time to run).
    // `origin`: where the window's corner lies in the picture.
    const auto at = [&](const QImage& picture, int x, QPoint origin = {}) {
        // The point is given in the switch's own coordinates. mapTo moves it into the window, and
        // `origin` then moves it to where the window lies in a larger picture.
        const QPoint point = window->toggle().mapTo(window.get(), QPoint(x, 25)) + origin;
        // Pixels are addressed in device units, so at a ratio of 2 the logical point (12, 25) is
        // read at (24, 50).
        return picture.pixelColor(point * picture.devicePixelRatio()).rgb();
    };
    // Index 2 is 03-connecting.png, as the file numbers start at 1. In the switch, x = 12 falls on
    // the track and x = 75 on the knob.
    const QImage connecting(QString::fromStdString(tour->saved()[2]));
    EXPECT_EQ(at(connecting, 12), kova_connectingYellow().rgb());
    EXPECT_EQ(at(connecting, 75), QColor(Qt::white).rgb());
    // The picker is pictured over the settled window it dropped from.
    const QImage picker(QString::fromStdString(tour->saved()[5]));
    ServerPicker* shown = window->serverPicker();
    const QPoint corner = window->mapFromGlobal(shown->mapToGlobal(QPoint(0, 0)));
    // The picture holds both the window and the pop-up, so it begins at whichever lies further
    // left and further up. With the pop-up's corner at (-30, 40) in the window, `origin` is (30,
    // 0): the window's own corner sits 30 points in from the left.
    const QPoint origin(-std::min(0, corner.x()), -std::min(0, corner.y()));
    EXPECT_GE(picker.width(), window->width());
    EXPECT_GE(picker.height(), window->height());
    EXPECT_EQ(at(picker, 12, origin), kova_connectedGreen().rgb());
    EXPECT_EQ(at(picker, 75, origin), QColor(Qt::white).rgb());
    const QImage popup = shown->grab().toImage();
    // The same inner point is read from the saved picture and from a fresh grab of the pop-up,
    // which shows that the pop-up was drawn at its real place over the window.
    const QPoint inside(shown->width() / 2, shown->height() - 10);
    EXPECT_EQ(picker.pixelColor((origin + corner + inside) * picker.devicePixelRatio()).rgb(),
              popup.pixelColor(inside * popup.devicePixelRatio()).rgb());
}

TEST_F(ScreenshotTourTest, PassingMomentsAreLeftOutAndBeingStuckEndsWithOneNamingTheLastMoment) {
    startTour(10s);
    // The profile changes before the queue has run at all, so the signed-out moment is gone
    // unpictured and signed-in becomes number 01. Numbers count the pictures taken, not the
    // moments possible.
    window->updateProfileState(ProfileState::Account);
    queue.advance(1s);
    show(ConnectionState::Connecting);
    queue.advance(100ms);
    show(ConnectionState::Connected);
    queue.advance(1s);
    EXPECT_EQ(names(), (std::vector<std::string>{"01-signed-in.png", "02-connected.png"}));
    EXPECT_FALSE(finished);
    // By now 1 s + 0.1 s + 1 s have passed, or 2.1 s; nine more make 11.1 s, which is over the
    // limit of 10 s.
    queue.advance(9s);
    EXPECT_EQ(finished, 1);
    EXPECT_NE(out.str().find("stopped after 10 s; the last moment reached was \"connected\""),
              std::string::npos)
        << out.str();
    // Nothing more once ended.
    show(ConnectionState::Disconnected);
    queue.advance(1s);
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(ScreenshotTourTest, AFollowingWalkTakesOverAfterTheLastPictureAndEndsTheRun) {
    ScreenshotTour::SaveMoment walkSave;
    ScreenshotTour::EndRun walkDone;
    int walks = 0;
    startTour();
    // The walk only keeps its two callbacks. The test can then look at the tour between the
    // handover and the end of the run, and call them when it chooses.
    tour->setFollowingWalk([&](auto save, auto done) {
        ++walks;
        walkSave = std::move(save);
        walkDone = std::move(done);
    });
    window->updateProfileState(ProfileState::Account);
    window->updateAvailableServers({test::record({{"id", 1}, {"host", "127.0.0.2"}})}, 1);
    show(ConnectionState::Connected);
    queue.advance(1s);
    window->updateTrafficStats(0, 0);
    queue.advance(1s);
    window->updateTrafficStats(48 * 1024, 6 * 1024);
    queue.advance(1s);
    ASSERT_FALSE(actions.calls.empty());
    EXPECT_EQ(actions.calls.back(), "disconnect");
    EXPECT_EQ(walks, 0) << "began before the main window's walk ended";
    show(ConnectionState::Disconnected);
    queue.advance(400ms);
    ASSERT_EQ(walks, 1);
    EXPECT_FALSE(finished) << "the run ended before the following walk";

    // Its pictures go on from the main window's numbers.
    const std::size_t before = tour->saved().size();
    EXPECT_TRUE(walkSave(window->grab(), "personal-server-setup"));
    ASSERT_EQ(tour->saved().size(), before + 1);
    char expected[40];
    // Numbering goes on from the pictures already saved: with 4 of them, the name expected is
    // 05-personal-server-setup.png.
    std::snprintf(expected, sizeof expected, "%02zu-personal-server-setup.png", before + 1);
    EXPECT_EQ(names().back(), expected);
    EXPECT_NE(out.str().find("Screenshot: " + tour->saved().back() + "\n"), std::string::npos);

    // The status given here becomes the status of the whole run. From then on the save callback
    // returns false and adds no file.
    walkDone(0, "");
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(walkSave(window->grab(), "late")) << "saved after the run ended";
    EXPECT_EQ(tour->saved().size(), before + 1);
}

TEST_F(ScreenshotTourTest, ConnectionEndingByItselfEndsTheTourWithOne) {
    startTour();
    window->updateProfileState(ProfileState::Account);
    show(ConnectionState::Connected);
    queue.advance(1s);
    // The counters have not moved, so the tour has not yet asked for the disconnect. That is why
    // this Disconnected counts as a lost connection and not as the last moment.
    show(ConnectionState::Disconnected);
    queue.advance(1s);
    EXPECT_EQ(finished, 1);
    EXPECT_NE(out.str().find("the connection ended before the tour turned it off"),
              std::string::npos)
        << out.str();
}

}  // namespace
}  // namespace kova
