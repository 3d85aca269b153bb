// Mirrored downloads against two development backends as two routes: not-found and
// cut-off transfers, resumption with Range and If-Range, cancellation, the log lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/api/DevBackendClientFixture.h"
#include "tests/api/LoopbackPeers.h"

namespace kova {
namespace {

using devbackend::Fault;
using test::DevBackendClientFixture;

constexpr const char* kName = "KOVA 1.2.pkg";
// The decoded form of the path, used to set faults and look up requests on the backends. The
// encoded form that is really sent is checked through the request's target.
constexpr const char* kServedPath = "/api/download/KOVA 1.2.pkg";

// The fault breaks a transfer off after `bytes`, for `times` transfers. With 1 only the first
// attempt is cut and the resumption gets through; with 2 the resumption is cut as well.
Fault cutAfter(long long bytes, int times) {
    Fault fault;
    fault.cutAfterBytes = bytes;
    fault.times = times;
    return fault;
}

// Two backends serve the same content from separate directories, so a test can remove, change or
// break the file on one route while the other still has it.
class MirroredDownloadsTest : public DevBackendClientFixture {
  protected:
    void SetUp() override {
        // The base fixture goes first because the lines below use its dir, downloads and backend.
        DevBackendClientFixture::SetUp();
        // Large enough that a cut leaves a real prefix and progress reports several steps.
        for (int i = 0; i < 300000; ++i) content += static_cast<char>('A' + (i * 7) % 26);
        // writeFileAtomically returns an error on failure, so a false result means the file was
        // written.
        ASSERT_FALSE(writeFileAtomically(downloads + "/" + kName, content));
        downloadsB = dir.file("files-b");
        ASSERT_TRUE(makeDirectories(downloadsB));
        ASSERT_FALSE(writeFileAtomically(downloadsB + "/" + kName, content));
        backendB = startBackend(downloadsB);
        // The order matters: `backend` is the first route and `backendB` the second, and the
        // expected log lines follow from that.
        useBases({backend->baseUrl(), backendB->baseUrl()});
        destination = dir.file("KOVA.pkg");
    }

    void TearDown() override {
        // The second backend is still running while the base fixture tears down, and goes only
        // afterwards.
        DevBackendClientFixture::TearDown();
        backendB.reset();
    }

    // Starts the download and waits for its completion.
    std::optional<Error> download(std::int64_t maxBytes = kMaxDownloadBytes) {
        // The outer optional says whether the completion has come, the inner one whether it
        // carried an error. A plain optional could not tell "still waiting" from "succeeded".
        std::optional<std::optional<Error>> outcome;
        downloader->downloadFile(
            kName, destination,
            [this](double fraction, std::int64_t written, std::int64_t expected) {
                // Progress has to arrive on the main queue, which is also why the vector below
                // needs no lock. Steps add up over several downloads in one test, since nothing
                // clears them.
                EXPECT_TRUE(queue.isCurrent());
                progress.push_back({fraction, written, expected});
            },
            into(outcome), maxBytes);
        EXPECT_TRUE(await(outcome));
        // If no completion came, this returns nullopt, which looks like success, but the
        // expectation above has already failed the test.
        return outcome.value_or(std::nullopt);
    }

    // Builds an expected log line: "downloaded %N from %B" with base B becomes "API: downloaded
    // KOVA 1.2.pkg from B". The format must contain %B, since replace throws when find gives npos;
    // %N may be absent.
    std::string line(const std::string& format, const std::string& base) const {
        std::string text = format;
        text.replace(text.find("%B"), 2, base);
        if (auto at = text.find("%N"); at != std::string::npos) text.replace(at, 2, kName);
        return "API: " + text;
    }

    long count(const std::string& prefix) const {
        return std::count_if(appLog.begin(), appLog.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
    }

    // One progress report. `written` counts from the start of the file even after a resumption,
    // and `expected` is -1 when the server gives no length.
    struct Step {
        double fraction;
        std::int64_t written;
        std::int64_t expected;
    };

    std::string content;
    std::string downloadsB;
    std::unique_ptr<devbackend::DevBackend> backendB;
    std::string destination;
    std::vector<Step> progress;
};

TEST_F(MirroredDownloadsTest, NotFoundMovesToTheNextRouteAndReplacesTheDestination) {
    ASSERT_EQ(::unlink((downloads + "/" + kName).c_str()), 0);
    // An existing file at the destination must be replaced as a whole, neither kept nor appended
    // to.
    ASSERT_FALSE(writeFileAtomically(destination, "an older package"));

    EXPECT_FALSE(download());
    EXPECT_EQ(readFile(destination), content);
    EXPECT_FALSE(fileExists(destination + ".part"));
    const std::string a = backend->baseUrl(), b = backendB->baseUrl();
    EXPECT_EQ(appLog, (std::vector<std::string>{
                          line("downloading %N from %B ...", a),
                          line("download from %B returned HTTP 404", a),
                          line("downloading %N from %B ...", b),
                          line("downloaded %N from %B", b),
                      }));
    // A 404 is final for its route: it is asked once, with no second try there.
    EXPECT_EQ(backend->requestsTo(kServedPath).size(), 1u);
    // The space travels percent-encoded.
    EXPECT_EQ(backendB->requestsTo(kServedPath).at(0).target, "/api/download/KOVA%201.2.pkg");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().written, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(progress.back().expected, static_cast<std::int64_t>(content.size()));
    EXPECT_DOUBLE_EQ(progress.back().fraction, 1.0);
}

// A bound on the file stops the transfer itself, on a fresh attempt and on a resumed one:
// nothing longer reaches the disk, let alone memory.
TEST_F(MirroredDownloadsTest, AFileOverTheBoundIsStoppedWhileItArrives) {
    const struct {
        const char* name;
        // The served file is 300000 bytes, so a bound of 299999 is one byte short and 300000 just
        // fits.
        std::int64_t bound;
        bool cutFirst;  // the first transfer breaks off, so the rest comes as a resumption
        bool ok;
    } cases[] = {
        {"far over", 4096, false, false},
        {"one byte over", static_cast<std::int64_t>(300000) - 1, false, false},
        {"exactly the bound", 300000, false, true},
        {"over once resumed", 150000, true, false},
        {"at the bound once resumed", 300000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(destination.c_str());
        // Cut at 100000, the first transfer is still within the bound of 150000, so the limit is
        // only crossed by the resumption. With a bound of 300000, the 100000 bytes on disk and the
        // 200000 that follow fit exactly.
        if (c.cutFirst) backend->setFault(kServedPath, cutAfter(100000, 1));
        const auto error = download(c.bound);
        EXPECT_EQ(!error, c.ok) << (error ? error->message : "");
        if (c.ok) {
            EXPECT_EQ(readFile(destination), content);
        } else {
            EXPECT_FALSE(fileExists(destination));
            struct stat part {};
            // A partial file may or may not be left behind. If there is one, it must not have
            // grown past the bound.
            if (::stat((destination + ".part").c_str(), &part) == 0) {
                EXPECT_LE(part.st_size, c.bound);
            }
        }
    }
}

TEST_F(MirroredDownloadsTest, CutTransferResumesOnceOnTheSameRouteAndAccepts206) {
    backend->setFault(kServedPath, cutAfter(100000, 1));
    // The number of progress steps seen when the interruption is logged. It separates the reports
    // of the first transfer from those of the resumed one.
    std::size_t stepsBeforeResuming = 0;
    // This replaces the fixture's handler, so it has to fill appLog itself for the comparison
    // below.
    client->setLogHandler([&](const std::string& l) {
        appLog.push_back(l);
        if (l.find("download interrupted") != std::string::npos)
            stepsBeforeResuming = progress.size();
    });

    EXPECT_FALSE(download());
    EXPECT_EQ(readFile(destination), content);
    const std::string a = backend->baseUrl();
    EXPECT_EQ(appLog, (std::vector<std::string>{
                          line("downloading %N from %B ...", a),
                          line("download interrupted, resuming from %B", a),
                          line("downloaded %N from %B", a),
                      }));
    auto requests = backend->requestsTo(kServedPath);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    // The first 100000 bytes are offsets 0 to 99999, so the rest begins at offset 100000.
    EXPECT_EQ(requests[1].header("Range"), "bytes=100000-");
    // A leading quote means a strong entity tag; a weak one would begin with W/, and If-Range does
    // not allow weak tags.
    EXPECT_TRUE(requests[1].header("If-Range").value_or("").starts_with("\""));
    EXPECT_TRUE(backendB->requestsTo(kServedPath).empty());
    // The 206 answer carried only the rest, and its progress counts from the file's start.
    ASSERT_GT(progress.size(), stepsBeforeResuming);
    for (std::size_t i = stepsBeforeResuming; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].written, 100000);
    }
    EXPECT_EQ(progress.back().written, static_cast<std::int64_t>(content.size()));
    // The total is that of the whole file, 300000, not the 200000 bytes the 206 answer carried.
    EXPECT_EQ(progress.back().expected, static_cast<std::int64_t>(content.size()));
}

TEST_F(MirroredDownloadsTest, SecondCutMovesOnToTheNextRouteFromScratch) {
    // Both the first attempt and its resumption are cut, which uses up the one resumption a route
    // gets.
    backend->setFault(kServedPath, cutAfter(100000, 2));

    EXPECT_FALSE(download());
    EXPECT_EQ(readFile(destination), content);
    const std::string a = backend->baseUrl(), b = backendB->baseUrl();
    ASSERT_EQ(appLog.size(), 5u);
    EXPECT_EQ(appLog[1], line("download interrupted, resuming from %B", a));
    // Only the start is compared, because the parentheses hold the transport's own error text.
    EXPECT_TRUE(appLog[2].starts_with(line("download from %B failed (", a))) << appLog[2];
    EXPECT_EQ(appLog[3], line("downloading %N from %B ...", b));
    EXPECT_EQ(appLog[4], line("downloaded %N from %B", b));
    // The resumption logs "download interrupted", so only the two fresh starts count here, one per
    // route.
    EXPECT_EQ(count("API: downloading "), 2);
    auto onB = backendB->requestsTo(kServedPath);
    ASSERT_EQ(onB.size(), 1u);
    // The second route starts from byte 0. The bytes and the entity tag from the first server are
    // not carried over to another one.
    EXPECT_FALSE(onB[0].header("Range"));
    EXPECT_FALSE(onB[0].header("If-Range"));
}

TEST_F(MirroredDownloadsTest, FileChangedBeforeResumptionIsFetchedWholeNotSpliced) {
    backend->setFault(kServedPath, cutAfter(100000, 1));
    // Shorter than the old file and made of a letter the old one never contains, so any old bytes
    // left in the result would show up.
    std::string changed(250000, 'z');
    client->setLogHandler([&](const std::string& l) {
        appLog.push_back(l);
        // The new version lands between the interruption and the resumed request.
        if (l.find("download interrupted") != std::string::npos) {
            EXPECT_FALSE(writeFileAtomically(downloads + "/" + kName, changed));
        }
    });

    EXPECT_FALSE(download());
    EXPECT_EQ(readFile(destination), changed);
    // Two requests are enough: the entity tag no longer matches, so the resumed request itself is
    // answered with the whole new file.
    ASSERT_EQ(backend->requestsTo(kServedPath).size(), 2u);
    // The count starts again with the new file and ends at 250000, not at 100000 + 250000.
    EXPECT_EQ(progress.back().written, static_cast<std::int64_t>(changed.size()));
}

TEST_F(MirroredDownloadsTest, LinkReplantedAtThePartialFileNeverRedirectsTheDownload) {
    // Another user keeps planting a link to a file of the victim's at "<dest>.part",
    // through fresh attempts and a resumption alike.
    const std::string victim = dir.file("victim");
    ASSERT_FALSE(writeFileAtomically(victim, "the victim's file"));
    const std::string part = destination + ".part";
    std::atomic<bool> stop{false};
    std::atomic<long> planted{0};
    std::thread attacker([&] {
        while (!stop.load()) {
            // symlink fails while the name exists, so the loop keeps trying and succeeds in any
            // moment when the partial file is absent. Only successes are counted.
            if (::symlink(victim.c_str(), part.c_str()) == 0) ++planted;
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        // The number of cuts alternates 0, 1, 0, 1, 0, 1, so odd rounds go through a resumption.
        backend->setFault(kServedPath, cutAfter(100000, round % 2));
        // A round may fail because the link is in the way. What may not happen is a write through
        // the link.
        const auto error = download();
        struct stat st {};
        if (!error) {
            // lstat looks at the entry itself. stat would follow a link and report the regular
            // file behind it.
            ASSERT_EQ(::lstat(destination.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(readFile(destination), content);
        }
        EXPECT_EQ(readFile(victim), "the victim's file");
    }
    stop = true;
    attacker.join();
    // Without at least one planted link the rounds above would have shown nothing.
    EXPECT_GT(planted.load(), 0);
}

TEST_F(MirroredDownloadsTest, EveryRouteFailingEndsTheDownload) {
    // The two routes fail differently, the first with 404 and the second with 503.
    ASSERT_EQ(::unlink((downloads + "/" + kName).c_str()), 0);
    Fault broken;
    broken.status = 503;
    backendB->setFault(kServedPath, broken);

    auto error = download();
    ASSERT_TRUE(error);
    // The caller gets the general error with code -1, not the status of whichever route came last.
    EXPECT_EQ(*error, APIClient::errorWithCode(-1, "All API URLs unreachable"));
    EXPECT_EQ(appLog.back(), "API: download failed on all 2 routes");
    EXPECT_FALSE(fileExists(destination));
}

TEST_F(MirroredDownloadsTest, CancelEndsTheTransferInFlight) {
    Fault slow;
    slow.delayMs = 20000;  // the server holds the answer; stopping it ends the wait
    backend->setFault(kServedPath, slow);
    std::optional<std::optional<Error>> outcome;
    downloader->downloadFile(kName, destination, nullptr, into(outcome));
    // Cancel once the request is at the server (checked from the loop, every 10 ms).
    std::function<void()> cancelOnceAsked = [&] {
        if (backend->requestsTo(kServedPath).empty()) {
            queue.postAfter(std::chrono::milliseconds(10), cancelOnceAsked);
            return;
        }
        downloader->cancelDownload();
    };
    queue.post(cancelOnceAsked);
    ASSERT_TRUE(await(outcome));
    ASSERT_TRUE(outcome->has_value());
    // The first star unwraps "completed", the second the error itself.
    EXPECT_EQ(**outcome, APIClient::errorWithCode(-999, "cancelled"));
    EXPECT_FALSE(fileExists(destination));
    // Cancelling ends the whole download; it does not count as a failed route that moves on to the
    // next.
    EXPECT_TRUE(backendB->requestsTo(kServedPath).empty());
}

TEST_F(MirroredDownloadsTest, ProgressWithoutKnownTotalReportsFractionZero) {
    test::LoopbackHttpServer chunked;
    // A chunked answer has no Content-Length, so the client cannot know the total beforehand.
    chunked.server().Get(kServedPath, [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t offset, httplib::DataSink& sink) {
                                             // `offset` is the number of bytes sent so far: blocks
                                             // go out at 0, 65536, 131072 and 196608, and at
                                             // 262144 the answer is finished.
                                             if (offset >= 4 * 65536) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::string block(65536, 'k');
                                             sink.write(block.data(), block.size());
                                             return true;
                                         });
    });
    chunked.start();
    useBases({chunked.base()});

    EXPECT_FALSE(download());
    EXPECT_EQ(readFile(destination), std::string(4 * 65536, 'k'));
    ASSERT_FALSE(progress.empty());
    for (const Step& step : progress) {
        EXPECT_EQ(step.fraction, 0.0);
        EXPECT_EQ(step.expected, -1);
    }
    EXPECT_EQ(progress.back().written, 4 * 65536);
    closeClient();  // before the server stops, so it need not wait for idle connections
}

TEST(MirroredDownloadEndpoint, NameIsPercentEncodedForAPath) {
    EXPECT_EQ(MirroredDownloads::downloadEndpoint("KOVA 1.2.pkg"), "/download/KOVA%201.2.pkg");
    // A raw ? would start the query and a raw # the fragment, and a raw % would be read as an
    // escape. The result has no /api, which is added when the URL is built.
    EXPECT_EQ(MirroredDownloads::downloadEndpoint("a%b?c#d"), "/download/a%25b%3Fc%23d");
    // Encoding works on UTF-8 bytes, so this one letter becomes two escapes.
    EXPECT_EQ(MirroredDownloads::downloadEndpoint("ü"), "/download/%C3%BC");
}

}  // namespace
}  // namespace kova
