#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/EventLoopMainQueue.h"

using namespace std::chrono_literals;
using kova::EventLoopMainQueue;

TEST(EventLoopMainQueue, RunsPostedAndDelayedTasksInOrderUntilQuit) {
    EventLoopMainQueue q;
    std::vector<int> order;
    std::thread poster([&] { q.post([&] { order.push_back(2); }); });
    q.post([&] { order.push_back(1); });
    poster.join();
    // Delayed tasks are posted after the immediate ones so that a slow thread start on a
    // loaded machine cannot make the delayed task fall due first.
    q.postAfter(20ms, [&] {
        order.push_back(3);
        q.quit();
    });
    auto cancelled = q.postAfter(10ms, [&] { order.push_back(99); });
    cancelled.cancel();
    q.run();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.back(), 3);
}

TEST(EventLoopMainQueue, RunUntilStopsAtPredicateOrTimeout) {
    EventLoopMainQueue q;
    bool flag = false;
    q.postAfter(5ms, [&] { flag = true; });
    EXPECT_TRUE(q.runUntil([&] { return flag; }, 2s));
    EXPECT_FALSE(q.runUntil([] { return false; }, 10ms));
    EXPECT_TRUE(q.isCurrent());
}
