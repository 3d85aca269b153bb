// Builds one screen of the personal-server window into a fresh view, from the top
// down: the identity row, the screen of the derived state and the footer. Chosen
// footer buttons and the setup screen's name field are handed back to the window.
// Used by PersonalServerWindowController::render only.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <functional>
#include <optional>

#include "ui/PersonalServerScreen.h"

class QLabel;
class QPushButton;
class QWidget;

namespace kova {

class PSFlippedView;
class PersonalServerWindowController;

class PersonalServerScreenBuilder {
  public:
    PersonalServerScreenBuilder(PersonalServerWindowController& window, PSFlippedView& view);

    // Fills the view; its height when done.
    int build(PersonalServerScreen screen);

  private:
    void addIdentityRow();
    void addSetupScreen();
    void addProgressScreen();
    void addBusyScreen();
    void addStoppedScreen();
    void addRunningScreen();
    void addConflictScreen();
    void addErrorScreen();
    void addUnreachableProse();
    void addLANAccess();
    void addFooter();

    struct Panel {
        std::optional<QColor> lamp;  // none: a spinner instead
        QString title;
        QString line;
        QPushButton* button = nullptr;
    };
    void addPanel(const Panel& panel);

    // A wrapped label at the left margin (or at `x` with `width`); moves y below it.
    QLabel* addText(const QString& text, const QFont& font, const QColor& color, int gapAfter,
                    const char* name = nullptr);
    QLabel* placeText(const QString& text, const QFont& font, const QColor& color, int x, int y,
                      int width, const char* name = nullptr);
    void addLink(const QString& text, void (PersonalServerWindowController::*action)());
    QPushButton* button(const QString& text, void (PersonalServerWindowController::*action)(),
                        bool isDefault = false, const char* name = nullptr);
    QPushButton* greenButton(const QString& text, void (PersonalServerWindowController::*action)(),
                             bool isDefault, const char* name);

    PersonalServerWindowController& window_;
    PSFlippedView& view_;
    int y_;
};

}  // namespace kova
