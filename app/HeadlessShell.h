// The run without windows as a shell: a plain event loop, a status menu that shows
// nothing, alerts printed on standard error and answered with their first button, and
// the HeadlessSession's run.
#pragma once

#include <ostream>

#include "app/DesktopShell.h"
#include "core/EventLoopMainQueue.h"

namespace kova {

class HeadlessShell final : public DesktopShell {
  public:
    HeadlessShell(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    MainQueue& queue() override { return queue_; }
    StatusMenu& statusMenu() override { return menu_; }
    AlertPresenter& alerts() override { return alerts_; }
    UrlOpener* urlOpener() override { return nullptr; }
    FileChooser* fileChooser() override { return nullptr; }
    std::function<void()> terminator() override {
        return [this] { queue_.quit(); };
    }
    std::function<std::unique_ptr<MainWindowView>()> mainWindowFactory() override {
        return nullptr;
    }
    int run(AppDelegate& app, const HeadlessOptions& options,
            const ShellServices& services) override;

  private:
    class SilentMenu final : public StatusMenu {
      public:
        void setTitle(MenuItem, const std::string&) override {}
        void setSymbol(MenuItem, const std::string&) override {}
        void setEnabled(MenuItem, bool) override {}
        void setHidden(MenuItem, bool) override {}
        void updateStatusItemAppearance(bool) override {}
    };
    class PrintedAlerts final : public AlertPresenter {
      public:
        explicit PrintedAlerts(std::ostream& err) : err_(err) {}
        AlertResponse runModalInFront(const AlertSpec& alert) override;

      private:
        std::ostream& err_;
    };

    std::ostream& out_;
    std::ostream& err_;
    EventLoopMainQueue queue_;
    SilentMenu menu_;
    PrintedAlerts alerts_{err_};
};

}  // namespace kova
