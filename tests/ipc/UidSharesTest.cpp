// The shares of a server's budgets: a user never holds more than its share, the
// users other than root leave root its reserve, and what a hold took comes back
// however it ends.
#include <gtest/gtest.h>

#include <vector>

#include "ipc/UidShares.h"

namespace kova::ipc {
namespace {

TEST(UidShares, CapsForATotal) {
    struct Row {
        std::size_t total, wished, perUser, reserve;
    };
    const std::vector<Row> rows = {
        {64, 8, 8, 8},                             // the connection defaults
        {32 << 20, 8 << 20, 8 << 20, 8 << 20},     // the input defaults
        {1 << 20, 8 << 20, 512 << 10, 512 << 10},  // a user at most half
        {1, 8, 1, 0},                              // too small to keep a reserve
        {3, 8, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.total);
        const auto caps = UidShares::capsFor(row.total, row.wished);
        EXPECT_EQ(caps.perUser, row.perUser);
        EXPECT_EQ(caps.rootReserve, row.reserve);
    }
}

TEST(UidShares, NoUserTakesWhatRootOrAnotherUserNeeds) {
    UidShares shares(UidShares::capsFor(64, 8));
    using R = UidShares::Refusal;
    std::vector<UidShares::Hold> held;
    auto take = [&](uid_t uid, std::size_t n) {
        UidShares::Hold hold(shares, uid);
        const R r = hold.grow(n);
        if (r == R::None) held.push_back(std::move(hold));
        return r;
    };
    EXPECT_EQ(take(1000, 8), R::None);
    EXPECT_EQ(take(1000, 1), R::UserShare);  // its share is full; others are not
    EXPECT_EQ(take(1001, 8), R::None);
    for (uid_t uid = 1002; uid < 1007; ++uid) EXPECT_EQ(take(uid, 8), R::None);
    // Seven users hold 56 of 64: the rest is root's reserve.
    EXPECT_EQ(take(1007, 1), R::Total);
    EXPECT_EQ(take(0, 8), R::None);
    EXPECT_EQ(shares.held(), 64u);
    EXPECT_EQ(take(0, 1), R::UserShare);

    held.erase(held.begin());  // user 1000's first hold ends
    EXPECT_EQ(shares.heldBy(1000), 0u);
    EXPECT_EQ(take(1007, 8), R::None);
    held.clear();
    EXPECT_EQ(shares.held(), 0u);
}

TEST(UidShares, AHoldGivesBackWhatItTookOnEveryPath) {
    UidShares shares(UidShares::capsFor(100, 50));
    {
        UidShares::Hold hold(shares, 7);
        ASSERT_EQ(hold.grow(30), UidShares::Refusal::None);
        EXPECT_EQ(hold.grow(30), UidShares::Refusal::UserShare);  // nothing taken
        EXPECT_EQ(shares.heldBy(7), 30u);
        hold.shrinkTo(10);
        EXPECT_EQ(shares.held(), 10u);
        UidShares::Hold moved = std::move(hold);
        hold.reset();  // the moved-from hold owns nothing
        EXPECT_EQ(shares.held(), 10u);
        moved = UidShares::Hold(shares, 8);  // the old amount is given back
        EXPECT_EQ(shares.held(), 0u);
        ASSERT_EQ(moved.grow(5), UidShares::Refusal::None);
    }
    EXPECT_EQ(shares.held(), 0u);
    EXPECT_EQ(shares.heldBy(8), 0u);
}

}  // namespace
}  // namespace kova::ipc
