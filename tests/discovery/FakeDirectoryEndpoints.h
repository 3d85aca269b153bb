// Directory endpoints whose requests wait until the test answers them, so a test
// decides when (in virtual time) and how each one completes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/DirectoryEndpoints.h"

namespace kova::test {

class FakeDirectoryEndpoints final : public DirectoryEndpoints {
  public:
    struct Request {
        std::string endpoint;  // "/cert" or "/directory"
        std::string token;
        bool all = false;
        TextCompletion completion;
    };

    void fetchCertWithToken(const std::string& token, TextCompletion completion) override {
        requests.push_back({"/cert", token, false, std::move(completion)});
    }
    void fetchDirectoryWithToken(const std::string& token, bool all,
                                 TextCompletion completion) override {
        requests.push_back({"/directory", token, all, std::move(completion)});
    }

    // Completes the oldest request still waiting (to `endpoint`, when given).
    void answer(Result<std::string> reply, const std::string& endpoint = "") {
        for (auto& r : requests) {
            if (r.completion && (endpoint.empty() || r.endpoint == endpoint)) {
                auto completion = std::move(r.completion);
                r.completion = nullptr;
                completion(std::move(reply));
                return;
            }
        }
        ADD_FAILURE() << "no request is waiting";
    }

    std::vector<Request> requests;
};

}  // namespace kova::test
