// The shared look: 14-point type through a widget tree and menus, and the link label.
#include <gtest/gtest.h>

#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "ui/Appearance.h"
#include "ui/ClickableLabel.h"

namespace kova {
namespace {

// Puts a widget tree and a menu through the shared font functions, and clicks a link label with
// and without a link. Size is what the font functions are expected to change: a bold weight
// survives, and a control that inherits its font goes on inheriting it.
TEST(AppearanceTest, FontSizeReachesTheWholeTreeKeepingWeight) {
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    auto* bold = new QPushButton("bold");
    QFont font = bold->font();
    font.setPixelSize(12);
    // Starting at 12 pixels and bold lets the checks below tell a changed size from a kept weight.
    font.setBold(true);
    bold->setFont(font);
    auto* plain = new QPushButton("no font of its own");
    auto* text = new QPlainTextEdit;
    auto* inner = new QWidget;
    auto* nested = new QPushButton("nested", inner);
    nested->setFont(font);
    // The casts give the braced list a single element type, without which the loop would not
    // compile; inner already has that type.
    for (QWidget* w : {static_cast<QWidget*>(bold), static_cast<QWidget*>(plain),
                       static_cast<QWidget*>(text), inner}) {
        layout->addWidget(w);
    }
    KOVAApplyFontSize(&root);
    EXPECT_EQ(bold->font().pixelSize(), 14);
    EXPECT_TRUE(bold->font().bold());
    EXPECT_EQ(nested->font().pixelSize(), 14);
    EXPECT_TRUE(nested->font().bold());
    EXPECT_EQ(text->font().pixelSize(), 14);
    // A control without a font of its own keeps it unset.
    EXPECT_FALSE(plain->testAttribute(Qt::WA_SetFont));
}

TEST(AppearanceTest, MenuFontReachesSubmenus) {
    QMenu menu;
    QMenu* sub = menu.addMenu("More");
    KOVAApplyMenuFont(&menu);
    EXPECT_EQ(menu.font().pixelSize(), 14);
    // The submenu is never passed in itself, so this checks that the call on its parent reached
    // it.
    EXPECT_EQ(sub->font().pixelSize(), 14);
}

TEST(AppearanceTest, LinkLabelShowsTheHandAndOpensOnlyWithALink) {
    ClickableLabel label;
    label.resize(100, 20);
    std::vector<std::string> opened;
    label.openLink = [&](const std::string& url) { opened.push_back(url); };
    label.setLinkURL("https://site.test/install.php");
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    label.setLinkURL(std::nullopt);
    EXPECT_EQ(label.cursor().shape(), Qt::ArrowCursor);
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    // Two clicks but one entry: the second click came after the link was cleared.
    EXPECT_EQ(opened, std::vector<std::string>{"https://site.test/install.php"});
}

}  // namespace
}  // namespace kova
