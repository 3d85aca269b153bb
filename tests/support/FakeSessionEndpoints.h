// Session endpoints whose requests wait until the test answers them, and a URL opener
// that records what it was asked to open.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/SessionEndpoints.h"
#include "app/UrlOpener.h"

namespace kova::test {

class FakeSessionEndpoints final : public SessionEndpoints {
  public:
    struct Request {
        std::string endpoint;    // "login", "refresh" or "web-token"
        std::string credential;  // the e-mail, or the token presented
        std::string password;
        SessionCompletion session;
        TextCompletion text;
        bool waiting() const { return session || text; }
    };

    void loginWithEmail(const std::string& email, const std::string& password,
                        SessionCompletion completion) override {
        requests.push_back({"login", email, password, std::move(completion), nullptr});
    }
    void refreshSessionWithToken(const std::string& token, SessionCompletion completion) override {
        requests.push_back({"refresh", token, "", std::move(completion), nullptr});
    }
    void requestWebTokenWithToken(const std::string& token, TextCompletion completion) override {
        requests.push_back({"web-token", token, "", nullptr, std::move(completion)});
    }
    std::string siteURL() const override { return site; }

    // Completes the oldest waiting login or refresh with a session or an error.
    void answerSession(Result<SessionReply> reply) {
        for (auto& r : requests) {
            if (r.session) {
                auto completion = std::move(r.session);
                r.session = nullptr;
                completion(std::move(reply));
                return;
            }
        }
        ADD_FAILURE() << "no sign-in or refresh is waiting";
    }
    void answerWebToken(Result<std::string> reply) {
        for (auto& r : requests) {
            if (r.text) {
                auto completion = std::move(r.text);
                r.text = nullptr;
                completion(std::move(reply));
                return;
            }
        }
        ADD_FAILURE() << "no web-token request is waiting";
    }
    int waiting() const {
        int n = 0;
        for (const auto& r : requests) n += r.waiting() ? 1 : 0;
        return n;
    }

    std::string site = "https://site.invalid";
    std::vector<Request> requests;
};

class RecordingBrowser final : public UrlOpener {
  public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// The backend's error for a rejected request (code 401) or an unreachable one (-1).
inline Error apiError(long code, std::string message) {
    return Error{"APIClientErrorDomain", code, std::move(message)};
}

}  // namespace kova::test
