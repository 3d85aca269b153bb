// A development backend on an ephemeral loopback port with one account, two directory
// servers (one still testing) and a download folder, plus an HTTP client aimed at it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "core/Files.h"
#include "tests/support/TempDir.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace kova::test {

class DevBackendFixture : public ::testing::Test {
  protected:
    static constexpr const char* kEmail = "ann@kova.test";
    static constexpr const char* kPassword = "pw-for-tests";

    void SetUp() override {
        devbackend::DevBackendOptions options;
        options.scenario.accounts = {{kEmail, kPassword, "Ann", 7},
                                     {"bob@kova.test", "pw-b", "Bob", 8}};
        options.scenario.servers = {devbackend::loopbackServer(1, "One", "US", 40001),
                                    devbackend::loopbackServer(2, "Two", "DE", 40002)};
        options.scenario.servers[1]["testing"] = true;
        downloads = dir.file("files");
        ASSERT_TRUE(makeDirectories(downloads));
        options.scenario.downloadDir = downloads;
        backend = std::make_unique<devbackend::DevBackend>(options);
        auto error = backend->start();
        ASSERT_FALSE(error) << error->message;
        client = std::make_unique<httplib::Client>("127.0.0.1", backend->port());
    }

    httplib::Headers bearer(const std::string& email = kEmail) {
        return {{"x-auth-token", "Bearer " + backend->sessionFor(email).value_or("")}};
    }

    TempDir dir;
    std::string downloads;  // the served folder, inside dir
    std::unique_ptr<devbackend::DevBackend> backend;
    std::unique_ptr<httplib::Client> client;
};

}  // namespace kova::test
