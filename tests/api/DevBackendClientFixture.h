// The real client stack (libcurl transport, raced APIClient, endpoint operations,
// downloads) against the development backend on an ephemeral loopback port. Completions
// are awaited on a real-time event loop; the test thread runs it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "api/MirroredDownloads.h"
#include "core/EventLoopMainQueue.h"
#include "core/Files.h"
#include "core/SystemLog.h"
#include "core/UserDefaults.h"
#include "tests/support/TempDir.h"
#include "tools/kova-devbackend/DevBackend.h"

namespace kova::test {

class DevBackendClientFixture : public ::testing::Test {
  protected:
    static constexpr const char* kEmail = "ann@kova.test";
    static constexpr const char* kPassword = "pw-for-tests";

    // A backend with the test account and a download folder inside the temp dir.
    std::unique_ptr<devbackend::DevBackend> startBackend(const std::string& downloads) {
        devbackend::DevBackendOptions options;
        options.scenario.accounts = {{kEmail, kPassword, "Ann", 7}};
        options.scenario.servers = {devbackend::loopbackServer(1, "One", "US", 40001)};
        options.scenario.downloadDir = downloads;
        // These tests check the passwords and tokens the client sends.
        options.recording.redactSecrets = false;
        auto backend = std::make_unique<devbackend::DevBackend>(options);
        auto error = backend->start();
        EXPECT_FALSE(error) << (error ? error->message : "");
        return backend;
    }

    void SetUp() override {
        downloads = dir.file("files");
        ASSERT_TRUE(makeDirectories(downloads));
        backend = startBackend(downloads);
        useBases({backend->baseUrl()});
        token = backend->sessionFor(kEmail).value_or("");
    }

    // The transport goes before the backends: its pooled connections close, so the
    // servers need not wait out their keep-alive time when they stop.
    void TearDown() override { closeClient(); }

    void closeClient() {
        downloader.reset();
        endpoints.reset();
        client.reset();
        transport.reset();
    }

    // A fresh client over these routes; a long head start keeps routes strictly in order.
    void useBases(std::vector<std::string> bases) {
        downloader.reset();
        endpoints.reset();
        client = std::make_unique<APIClient>(
            queue, *transport, systemLog, std::move(bases),
            APIRaceTiming{secondsToDuration(30), secondsToDuration(30)});
        client->setLogHandler([this](const std::string& line) { appLog.push_back(line); });
        endpoints = std::make_unique<APIEndpoints>(*client, identity, *transport);
        downloader = std::make_unique<MirroredDownloads>(*client);
    }

    // Runs the loop until `slot` is filled; false when 20 s pass first.
    template <class T>
    bool await(std::optional<T>& slot) {
        return queue.runUntil([&] { return slot.has_value(); }, std::chrono::seconds(20));
    }

    // A completion that fills `slot`, checking it runs on the main queue, and only once.
    template <class T>
    auto into(std::optional<T>& slot) {
        return [this, &slot](T value) {
            EXPECT_TRUE(queue.isCurrent());
            EXPECT_FALSE(slot.has_value()) << "completed twice";
            slot.emplace(std::move(value));
        };
    }

    EventLoopMainQueue queue;
    std::unique_ptr<CurlHttpTransport> transport = std::make_unique<CurlHttpTransport>(queue);
    RecordingLog systemLog;
    MemoryUserDefaults defaults;
    DeviceIdentity identity{defaults};
    TempDir dir;
    std::string downloads;
    std::unique_ptr<devbackend::DevBackend> backend;
    std::unique_ptr<APIClient> client;
    std::unique_ptr<APIEndpoints> endpoints;
    std::unique_ptr<MirroredDownloads> downloader;
    std::vector<std::string> appLog;
    std::string token;
};

}  // namespace kova::test
