// The main window's actions carried out by the application controller. Operations
// the controller does not offer yet are logged and otherwise do nothing; each says so.
#pragma once

#include <functional>

#include "app/AppDelegate.h"
#include "app/UrlOpener.h"
#include "ui/MainWindowActions.h"

namespace kova {

class AppDelegateActions final : public MainWindowActions {
  public:
    struct Hooks {
        // The web site's base address.
        std::function<std::string()> siteURL;
        std::function<void()> showAbout;
        // Opens the settings window; empty when the shell has none.
        std::function<void()> showSettings;
    };

    AppDelegateActions(AppDelegate& app, UrlOpener& urlOpener, Hooks hooks)
        : app_(app), urlOpener_(urlOpener), hooks_(std::move(hooks)) {}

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
    bool boolDefault(const std::string& key) const override {
        return app_.defaults().boolValue(key);
    }
    void setBoolDefault(const std::string& key, bool value) override {
        app_.defaults().set(key, value);
    }

    // No personal server yet: not configured, nothing to start.
    PersonalServerStatus personalServerStatus() const override { return {}; }
    void startPersonalServer() override {}
    void stopPersonalServer() override {}
    void refreshPersonalServerStatus() override {}

  private:
    AppDelegate& app_;
    UrlOpener& urlOpener_;
    Hooks hooks_;
};

}  // namespace kova
