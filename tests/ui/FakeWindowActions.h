// The controller as the main window sees it, recording each call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ui/MainWindowActions.h"

namespace kova::test {

// Queries answer from public fields that a test sets beforehand, and commands append a text to
// `calls`, so names, arguments and order can be compared as one vector. Commands do not change
// what connectionState() or personalServerStatus() answer: after connect() the state is still what
// the test put into `state`, and the test moves it on by hand.
class FakeWindowActions final : public MainWindowActions {
  public:
    ConnectionState state = ConnectionState::Disconnected;
    std::vector<std::string> calls;
    std::optional<std::string> email;
    std::optional<std::string> stored;
    std::optional<std::string> storedPass;
    // URLs go here and not into `calls`, so an empty `calls` does not show that no link was
    // opened.
    std::vector<std::string> opened;
    std::map<std::string, bool> defaults;
    PersonalServerStatus server;
    // Held until the test calls it, which leaves time to look at the window while a login is
    // pending. A second performLogin replaces it.
    LoginCompletion pendingLogin;
    std::vector<ServerRecord> selected;

    ConnectionState connectionState() const override { return state; }
    void connect() override { calls.push_back("connect"); }
    void disconnect() override { calls.push_back("disconnect"); }
    void performLogin(const std::string& e, const std::string& p, LoginCompletion c) override {
        // Joined with single spaces and otherwise untouched, so any blanks the window left around
        // either value remain visible in the record.
        calls.push_back("login " + e + " " + p);
        pendingLogin = std::move(c);
    }
    void requestLogout() override { calls.push_back("requestLogout"); }
    void exitTestMode() override { calls.push_back("exitTestMode"); }
    void loadTestProfile() override { calls.push_back("loadTestProfile"); }
    void loadProfileFromFile() override { calls.push_back("loadProfileFromFile"); }
    void confirmAndImportURL(const std::string& path) override {
        calls.push_back("import " + path);
    }
    void selectServer(const ServerRecord& s) override {
        // The text names no server; the record itself goes to `selected`, in the order of the
        // picks.
        calls.push_back("selectServer");
        selected.push_back(s);
    }
    void refreshDirectoryIfStale() override { calls.push_back("refreshDirectoryIfStale"); }
    void refreshServersRequested() override { calls.push_back("refreshServersRequested"); }
    void showSettings() override { calls.push_back("showSettings"); }
    void openMyAccount() override { calls.push_back("openMyAccount"); }
    void checkForUpdatesManual() override { calls.push_back("checkForUpdatesManual"); }
    void showAbout() override { calls.push_back("showAbout"); }
    void requestUIMode(UIMode mode) override {
        calls.push_back("requestUIMode " + std::to_string(toInt(mode)));
    }
    void showPersonalServer() override { calls.push_back("showPersonalServer"); }
    void quitApp() override { calls.push_back("quitApp"); }
    std::optional<std::string> userEmail() const override { return email; }
    std::optional<std::string> storedEmail() const override { return stored; }
    std::optional<std::string> storedPassword() const override { return storedPass; }
    std::string siteURL() const override { return "https://site.test"; }
    void openURL(const std::string& url) override { opened.push_back(url); }
    bool boolDefault(const std::string& key) const override {
        // Looked up with find because the method is const and a query must not create an entry; a
        // key that was not set reads as false.
        auto it = defaults.find(key);
        return it != defaults.end() && it->second;
    }
    void setBoolDefault(const std::string& key, bool value) override { defaults[key] = value; }
    PersonalServerStatus personalServerStatus() const override { return server; }
    void startPersonalServer() override { calls.push_back("startPersonalServer"); }
    void stopPersonalServer() override { calls.push_back("stopPersonalServer"); }
    void refreshPersonalServerStatus() override { calls.push_back("refreshPersonalServerStatus"); }
};

}  // namespace kova::test
