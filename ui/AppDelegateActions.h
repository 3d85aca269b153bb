// The main window's actions carried out by the application controller and, in server
// mode, the personal server's agent. Operations the controller does not offer yet are
// logged and otherwise do nothing; each says so. It also answers the personal-server
// window and owns that window once it is opened.
#pragma once

#include <functional>
#include <memory>

#include "app/AppDelegate.h"
#include "app/UrlOpener.h"
#include "personal_server/PersonalServerControls.h"
#include "ui/MainWindowActions.h"
#include "ui/PersonalServerWindowHost.h"

namespace kova {

class PersonalServerControls;
class PersonalServerWindowController;

class AppDelegateActions final : public MainWindowActions, public PersonalServerWindowHost {
  public:
    struct Hooks {
        // The web site's base address.
        std::function<std::string()> siteURL;
        std::function<void()> showAbout;
        // Opens the settings window; empty when the shell has none.
        std::function<void()> showSettings;
    };

    AppDelegateActions(AppDelegate& app, UrlOpener& urlOpener, Hooks hooks);
    ~AppDelegateActions() override;

    // The agent the personal-server window shows (none: the window does not open). A
    // change, or none, closes and drops a window made for the previous one; the agent
    // must outlive its window.
    void setPersonalServer(PersonalServerControls* agent);
    [[nodiscard]] PersonalServerWindowController* personalServerWindow() const {
        return personalServerWindow_.get();
    }

    ConnectionState connectionState() const override { return app_.connectionState; }
    void connect() override { app_.connect(); }
    void disconnect() override { app_.disconnect(); }
    void performLogin(const std::string& email, const std::string& password,
                      LoginCompletion completion) override {
        app_.performLoginWithEmail(email, password, std::move(completion));
    }
    void requestLogout() override { app_.requestLogout(); }
    void exitTestMode() override { app_.exitTestMode(); }
    void loadTestProfile() override { app_.loadTestProfile(); }
    void loadProfileFromFile() override { app_.loadProfileFromFile(); }
    void confirmAndImportURL(const std::string& path) override { app_.confirmAndImportURL(path); }
    void selectServer(const ServerRecord& server) override { app_.selectServer(server); }
    void refreshDirectoryIfStale() override { app_.refreshDirectoryIfStale(); }
    void refreshServersRequested() override { app_.refreshServersRequested(); }
    void showSettings() override;
    void openMyAccount() override { app_.openMyAccount(); }
    void checkForUpdatesManual() override { app_.checkForUpdatesManual(); }
    void showAbout() override {
        if (hooks_.showAbout) hooks_.showAbout();
    }
    void requestUIMode(UIMode mode) override { app_.requestUIMode(mode); }
    void showPersonalServer() override;
    void quitApp() override { app_.quitApp(); }

    std::optional<std::string> userEmail() const override { return app_.userEmail; }
    std::optional<std::string> storedEmail() const override {
        return app_.keychain().retrieveEmail();
    }
    std::optional<std::string> storedPassword() const override {
        return app_.keychain().retrievePassword();
    }
    std::string siteURL() const override { return hooks_.siteURL ? hooks_.siteURL() : ""; }
    void openURL(const std::string& url) override { urlOpener_.openURL(url); }
    std::optional<std::string> authToken() const override { return app_.authToken; }
    void requestWebTokenWithToken(const std::string& token, WebTokenCompletion completion) override;
    bool boolDefault(const std::string& key) const override {
        return app_.defaults().boolValue(key);
    }
    void setBoolDefault(const std::string& key, bool value) override {
        app_.defaults().set(key, value);
    }

    PersonalServerStatus personalServerStatus() const override;
    void startPersonalServer() override {
        if (personalServer_) personalServer_->startWithCompletion(nullptr);
    }
    void stopPersonalServer() override {
        if (personalServer_) personalServer_->stopWithCompletion(nullptr);
    }
    void refreshPersonalServerStatus() override {
        if (personalServer_) personalServer_->refreshStatus();
    }

  private:
    AppDelegate& app_;
    UrlOpener& urlOpener_;
    Hooks hooks_;
    PersonalServerControls* personalServer_ = nullptr;
    std::unique_ptr<PersonalServerWindowController> personalServerWindow_;
};

}  // namespace kova
