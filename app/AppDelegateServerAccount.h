// The personal-server agent's view of the application controller. The agent is made
// before the controller (the controller is handed the agent), so the controller is
// attached once it exists; until then there is no sign-in and the log goes nowhere.
// Main queue only.
#pragma once

#include "app/AppDelegate.h"
#include "personal_server/PersonalServerAccount.h"

namespace kova {

class AppDelegateServerAccount final : public PersonalServerAccount {
  public:
    void attach(AppDelegate* app) { app_ = app; }

    std::optional<std::string> authToken() const override {
        return app_ ? app_->authToken : std::nullopt;
    }
    std::optional<std::string> userName() const override {
        return app_ ? app_->userName : std::nullopt;
    }
    std::optional<std::string> userEmail() const override {
        return app_ ? app_->userEmail : std::nullopt;
    }
    ConnectionState connectionState() const override {
        return app_ ? app_->connectionState : ConnectionState::Disconnected;
    }
    const Json* cachedDirectory() const override {
        return app_ && app_->cachedDirectory ? &app_->cachedDirectory->document : nullptr;
    }
    void appendLog(const std::string& line) override {
        if (app_) app_->appendLog(line);
    }

  private:
    AppDelegate* app_ = nullptr;
};

}  // namespace kova
