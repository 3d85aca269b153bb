/*
 * Checks a task queue whose clock moves only when the test advances it, so delays of seconds take
 * no real time. Advancing runs due tasks on the calling thread, stepping the clock to each task's
 * due time and finally to the end of the span. Tasks may post more tasks while running, and other
 * threads may post as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/VirtualMainQueue.h"

using namespace std::chrono_literals;
using kova::VirtualMainQueue;

TEST(VirtualMainQueue, RunsDueTasksInTimeOrderFifoAmongEquals) {
    VirtualMainQueue q;
    std::vector<std::string> order;
    q.postAfter(2s, [&] { order.push_back("b@2"); });
    q.postAfter(1s, [&] { order.push_back("a@1"); });
    q.postAfter(2s, [&] { order.push_back("c@2"); });
    q.post([&] { order.push_back("now"); });
    q.postAfter(5s, [&] { order.push_back("late"); });

    // The end of the span is included: both tasks due at exactly 2 seconds run, in the order they
    // were posted.
    q.advance(2s);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "a@1", "b@2", "c@2"}));
    q.advance(3s);
    EXPECT_EQ(order.back(), "late");
}

TEST(VirtualMainQueue, TasksPostedWhileAdvancingRunWhenDueWithinTheSpan) {
    VirtualMainQueue q;
    std::vector<std::pair<std::string, double>> seen;
    auto start = q.now();
    auto stamp = [&](const char* name) {
        seen.emplace_back(name, std::chrono::duration<double>(q.now() - start).count());
    };
    // Delays count from the running task's own time, not from the end of the span. From 1 second,
    // the 2-second task falls due at 3, inside the 4-second span, and the 10-second one at 11,
    // outside it.
    q.postAfter(1s, [&] {
        stamp("first");
        q.post([&] { stamp("posted-now"); });
        q.postAfter(2s, [&] { stamp("chained@3"); });
        q.postAfter(10s, [&] { stamp("outside"); });
    });
    q.advance(4s);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<std::string, double>{"first", 1.0}));
    EXPECT_EQ(seen[1], (std::pair<std::string, double>{"posted-now", 1.0}));
    EXPECT_EQ(seen[2], (std::pair<std::string, double>{"chained@3", 3.0}));
    // The last task ran at 3 seconds, yet the clock must still finish at the full 4.
    EXPECT_EQ(q.now() - start, 4s);
}

TEST(VirtualMainQueue, CancelledTaskNeverRunsAndCancelAfterRunIsHarmless) {
    VirtualMainQueue q;
    int ran = 0;
    auto h = q.postAfter(1s, [&] { ++ran; });
    auto other = q.postAfter(1s, [&] { ran += 10; });
    h.cancel();
    q.advance(1s);
    // The different increments tell the tasks apart: 11 would mean the cancelled one ran too.
    EXPECT_EQ(ran, 10);
    other.cancel();
    // Cancelling after the run still marks the handle, so this flag does not prove that the task
    // never ran.
    EXPECT_TRUE(other.isCancelled());
    q.advance(1s);
    EXPECT_EQ(ran, 10);
}

TEST(VirtualMainQueue, WallClockMovesWithVirtualTime) {
    VirtualMainQueue q;
    auto wall = q.nowSystem();
    q.advance(601s);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(q.nowSystem() - wall), 601s);
    auto jumped = wall + 24h;
    q.setSystemTime(jumped);
    EXPECT_EQ(q.nowSystem(), jumped);
}

TEST(VirtualMainQueue, PostFromAnotherThreadRunsOnNextAdvance) {
    VirtualMainQueue q;
    bool ran = false;
    bool wasCurrent = false;
    std::thread t([&] {
        EXPECT_FALSE(q.isCurrent());
        q.post([&] {
            ran = true;
            wasCurrent = q.isCurrent();
        });
    });
    // Joining guarantees the post has happened before the checks, so a false flag means posting
    // alone does not run the task.
    t.join();
    EXPECT_FALSE(ran);
    q.runPending();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(wasCurrent);
}
