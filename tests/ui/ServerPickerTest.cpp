// The server picker: groups and headers, the row drawn selected, the list height, the
// rows' meters and load bars, the footer texts and picking.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "tests/support/ServerRecords.h"
#include "ui/PickerColors.h"
#include "ui/PickerRow.h"
#include "ui/ServerPicker.h"

namespace kova {
namespace {

ServerRecord server(long long id, bool personal = false) {
    return test::record(
        {{"id", id}, {"host", "10.0.0." + std::to_string(id)}, {"personal", personal}});
}

// A header becomes its title and a server its id, in list order, so one vector shows both grouping
// and order. Each record must carry an id.
std::vector<std::string> shape(const PickerItems& items) {
    std::vector<std::string> result;
    for (const auto& item : items.items) {
        if (const auto* header = std::get_if<PickerHeader>(&item)) {
            result.push_back(header->title);
        } else {
            result.push_back(std::to_string(*std::get<ServerRecord>(item)->id));
        }
    }
    return result;
}

TEST(ServerPickerModelTest, GroupsAndAutomaticSelection) {
    struct Case {
        const char* name;
        ServerList rows;
        std::vector<std::string> shape;
        int firstServerIndex;
    };
    // Public servers alone get no header, while one personal server is enough for headers to
    // appear. The index counts headers too, so the first server is at 1 below "Personal". An empty
    // list gives INT_MAX, which no row can match.
    const Case cases[] = {
        {"only public", {server(1), server(2)}, {"1", "2"}, 0},
        {"personal and public",
         {server(1), server(2, true), server(3), server(4, true)},
         {"Personal", "2", "4", "Public", "1", "3"},
         1},
        {"only personal", {server(5, true)}, {"Personal", "5"}, 1},
        {"none", {}, {}, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PickerItems items = groupPickerItems(c.rows);
        EXPECT_EQ(shape(items), c.shape);
        EXPECT_EQ(items.firstServerIndex, c.firstServerIndex);
        for (int i = 0; i < static_cast<int>(items.items.size()); ++i) {
            // Without a selected id the first server is drawn selected, which is a personal one if
            // there is one. Headers never match, since firstServerIndex skips them.
            EXPECT_EQ(pickerRowSelected(items, i, std::nullopt), i == c.firstServerIndex) << i;
        }
    }
    // The items are Personal, 2, Public, 1, 3, so id 3 sits at index 4. Naming it takes the
    // selection away from index 1, the automatic choice.
    const PickerItems items = groupPickerItems({server(1), server(2, true), server(3)});
    EXPECT_FALSE(pickerRowSelected(items, 1, 3));
    EXPECT_TRUE(pickerRowSelected(items, 4, 3));
}

TEST(ServerPickerModelTest, HeightAndLoad) {
    ServerList twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(server(i));
    // Twenty rows of 46 would need 920; the list stops growing at 368, which is eight rows, and
    // scrolls beyond that.
    EXPECT_EQ(pickerListHeight(groupPickerItems(twenty).items), 368);
    EXPECT_EQ(pickerListHeight(groupPickerItems({server(1, true), server(2)}).items),
              26 + 46 + 26 + 46);
    // An empty list still gets a height of 1, not 0.
    EXPECT_EQ(pickerListHeight({}), 1);
    // The levels change exactly at 50 and at 80, so both sides of each limit are checked.
    EXPECT_EQ(loadLevel(49), LoadLevel::Low);
    EXPECT_EQ(loadLevel(50), LoadLevel::Medium);
    EXPECT_EQ(loadLevel(79), LoadLevel::Medium);
    EXPECT_EQ(loadLevel(80), LoadLevel::High);
    // A very small load still gets a bar 5.0 wide. In proportion to the 32.0 of a load of 50 it
    // would be only 0.64.
    EXPECT_DOUBLE_EQ(loadBarWidth(1), 5.0);
    EXPECT_DOUBLE_EQ(loadBarWidth(50), 32.0);
    EXPECT_EQ(latencyText(-1), "—");
    EXPECT_EQ(latencyText(35), "35 ms");
}

TEST(ServerPickerModelTest, FooterTexts) {
    // The current time is an argument, so the "today" and "yesterday" texts do not depend on the
    // day the test runs.
    const QDateTime now(QDate(2026, 3, 10), QTime(15, 0));
    const QDateTime today(QDate(2026, 3, 10), QTime(9, 30));
    const QDateTime yesterday(QDate(2026, 3, 9), QTime(9, 30));
    const QLocale locale;
    // Built with the default locale, so the expected text follows the machine's own time format.
    // Both dates use 9:30, so one string serves the two cases.
    const QString time = locale.toString(today.time(), QLocale::ShortFormat);

    auto footer = pickerFooter(std::nullopt, std::nullopt, false, today, now);
    EXPECT_EQ(footer.text, "Updated " + time);
    EXPECT_FALSE(footer.refreshHidden);
    footer = pickerFooter(std::nullopt, std::nullopt, false, yesterday, now);
    EXPECT_EQ(footer.text,
              "Updated " + locale.toString(yesterday.date(), QLocale::ShortFormat) + " " + time);
    footer = pickerFooter(std::nullopt, std::nullopt, true, today, now);
    EXPECT_EQ(footer.text, "Updating…");
    EXPECT_FALSE(footer.refreshEnabled);
    // An imported profile wins over a running refresh: the flag is true here, yet the footer names
    // the file and the refresh button is hidden. Only the beginning is compared, as the date after
    // it depends on the locale.
    footer = pickerFooter("work.ovpn", today, true, today, now);
    EXPECT_TRUE(footer.text.startsWith("Imported from work.ovpn on "));
    EXPECT_TRUE(footer.refreshHidden);
    EXPECT_EQ(pickerFooter(std::nullopt, std::nullopt, false, std::nullopt, now).text, "");
}

TEST(PickerRowTest, MetersLoadBarsAndUnreachable) {
    struct Case {
        const char* name;
        Json entry;
        AccessClass access;
        std::int64_t rtt;
        int greenBars;
        QColor bar;
        QString secondLine;
    };
    // Good, Fair and Weak light 3, 2 and 1 green bars, and Unmeasured none. An invalid QColor
    // means that no load bar is drawn: a load of 0 still shows its text, while a record without a
    // load shows neither.
    const Case cases[] = {
        {"load 49 green", {{"load", 49}}, AccessClass::Good, 35, 3, picker_greenColor(), "49%"},
        {"load 50 orange", {{"load", 50}}, AccessClass::Fair, -1, 2, picker_orangeColor(), "50%"},
        {"load 79 orange", {{"load", 79}}, AccessClass::Weak, -1, 1, picker_orangeColor(), "79%"},
        {"load 80 red", {{"load", 80}}, AccessClass::Unmeasured, -1, 0, picker_redColor(), "80%"},
        {"load 0: text only", {{"load", 0}}, AccessClass::Good, -1, 3, QColor(), "0%"},
        {"no load: neither", Json::object(), AccessClass::Good, -1, 3, QColor(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's entry holds at most a load. It is copied so that the id and the host, the same
        // for all rows, can be added.
        Json entry = c.entry;
        entry["id"] = 1;
        entry["host"] = "10.0.0.1";
        ServerRecord record = test::record(entry);
        record.access = c.access;
        record.rtt = c.rtt;
        PickerRow row(record, false);
        EXPECT_EQ(row.secondLineText(), c.secondLine);
        EXPECT_EQ(row.loadBarColor(), c.bar);
        const auto bars = row.accessBarColors();
        EXPECT_EQ(std::count(bars.begin(), bars.end(), picker_greenColor()), c.greenBars);
        row.grab();  // draws without faults
    }
    ServerRecord record = test::record({{"id", 1}, {"host", "10.0.0.1"}, {"load", 1}});
    EXPECT_DOUBLE_EQ(PickerRow(record, false).loadBarDrawnWidth(), 5.0);
    // The record keeps its load of 1, but being unreachable overrides it: the second line says so,
    // the load bar goes and three bars turn red.
    record.access = AccessClass::Unreachable;
    PickerRow unreachable(record, false);
    EXPECT_EQ(unreachable.secondLineText(), "unreachable");
    const auto bars = unreachable.accessBarColors();
    EXPECT_EQ(std::count(bars.begin(), bars.end(), picker_redColor()), 3);
    EXPECT_FALSE(unreachable.loadBarColor().isValid());
    const ServerRecord censored = test::record({{"id", 2},
                                                {"host", "10.0.0.2"},
                                                {"name", "Mine"},
                                                {"censored", true},
                                                {"personal", true}});
    EXPECT_TRUE(PickerRow(censored, false).titleText().endsWith("  ⚠"));
}

TEST(ServerPickerTest, PicksServersIgnoresHeadersAndRefreshes) {
    QWidget anchor;
    anchor.show();
    ServerPicker picker(&anchor);
    std::vector<long long> picked;
    int refreshes = 0;
    picker.setOnSelect([&](const ServerRecord& s) { picked.push_back(*s->id); });
    picker.setOnRefresh([&] { ++refreshes; });
    picker.setUpdatedAt(std::nullopt, false);
    picker.showRelativeToView(&anchor, {server(1), server(2, true), server(3)}, std::nullopt);
    ASSERT_TRUE(picker.isShown());
    // Two headers, three rows and a footer of 40 make 52 + 138 + 40 = 230, plus the frame above
    // and below.
    EXPECT_EQ(picker.height(), 26 * 2 + 46 * 3 + 40 + 2 * picker.frameWidth());
    const auto rows = picker.rowWidgets();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0]->selected());  // the personal server, chosen automatically
    EXPECT_FALSE(rows[1]->selected());

    // commit() counts items with their headers, while rowWidgets() holds servers only. Item 0 is
    // therefore a header, and rows[2] below is server 3, which is item 4. A header is ignored and
    // leaves the pop-up open.
    picker.commit(0);  // the PERSONAL header
    EXPECT_TRUE(picked.empty());
    EXPECT_TRUE(picker.isShown());
    QTest::mouseClick(rows[2], Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_EQ(picked, std::vector<long long>{3});
    EXPECT_FALSE(picker.isShown());

    picker.showRelativeToView(&anchor, {server(1), server(2, true), server(3)}, 3);
    EXPECT_TRUE(picker.rowWidgets()[2]->selected());
    EXPECT_FALSE(picker.rowWidgets()[0]->selected());
    // The click alone puts the footer into its updating state and turns the button off; nothing
    // has called setUpdatedAt again.
    picker.refreshClicked();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(picker.footerText(), "Updating…");
    EXPECT_FALSE(picker.refreshButton().isEnabled());

    // This arrives while the refresh still runs and replaces its text. Without a date the footer
    // ends after "on ".
    picker.setImportedFrom("work.ovpn", std::nullopt);
    EXPECT_EQ(picker.footerText(), "Imported from work.ovpn on ");
    EXPECT_TRUE(picker.refreshButton().isHidden());
}

// A long list scrolls with its bar beside the rows, inside the pop-up's visible frame; a
// short one has no bar and the same rows.
TEST(ServerPickerTest, TheScrollBarTakesItsOwnWidthAndTheFrameStaysVisible) {
    QWidget anchor;
    anchor.show();
    ServerPicker picker(&anchor);
    // With rows of 46 and a limit of 368, three rows need 138 and twelve need 552, so only the
    // second list scrolls. The same picker shows both, so the bar has to appear on a pop-up that
    // had none before.
    for (const int count : {3, 12}) {
        SCOPED_TRACE(count);
        ServerList servers;
        for (int i = 1; i <= count; ++i) servers.push_back(server(i));
        picker.showRelativeToView(&anchor, servers, std::nullopt);
        ASSERT_GT(picker.frameWidth(), 0);
        QScrollArea& scroll = picker.scrollArea();
        // Nothing covers the frame.
        EXPECT_TRUE(picker.contentsRect().contains(scroll.geometry()));
        EXPECT_TRUE(picker.contentsRect().contains(picker.refreshButton().geometry()));
        const bool scrolls = count * kPickerRowHeight > kPickerMaxListHeight;
        EXPECT_EQ(scroll.verticalScrollBar()->isVisible(), scrolls);
        // Every row is seen whole: its meters and right end lie in the viewport, left of
        // the bar.
        EXPECT_GE(scroll.viewport()->width(), kPickerWidth);
        for (PickerRow* row : picker.rowWidgets()) EXPECT_EQ(row->width(), kPickerWidth);
        if (scrolls) {
            // Bar and viewport are both mapped into the picker's coordinates, as their own
            // positions are relative to different parents and could not be compared.
            const QRect bar(scroll.verticalScrollBar()->mapTo(&picker, QPoint(0, 0)),
                            scroll.verticalScrollBar()->size());
            const QRect viewport(scroll.viewport()->mapTo(&picker, QPoint(0, 0)),
                                 QSize(kPickerWidth, scroll.viewport()->height()));
            EXPECT_FALSE(bar.intersects(viewport));
        }
    }
}

TEST(ServerPickerTest, ALongFooterIsElidedAndKeptWhole) {
    QWidget anchor;
    anchor.show();
    ServerPicker picker(&anchor);
    picker.showRelativeToView(&anchor, {server(1)}, std::nullopt);
    // 120 wide letters cannot fit the footer, so the label must cut them. The width is measured
    // with the label's own font, and footerText() still returns the whole text.
    const std::string name(120, 'w');
    picker.setImportedFrom(name + ".ovpn", std::nullopt);
    QLabel& label = picker.footerLabel();
    EXPECT_TRUE(label.text().endsWith(QStringLiteral("…"))) << label.text().toStdString();
    EXPECT_LE(QFontMetrics(label.font()).horizontalAdvance(label.text()), label.width());
    EXPECT_EQ(picker.footerText().toStdString(), "Imported from " + name + ".ovpn on ");
}

}  // namespace
}  // namespace kova
