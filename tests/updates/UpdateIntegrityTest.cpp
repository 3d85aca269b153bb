// The whole update against the development backend over the real client (libcurl,
// raced API client, mirrored downloads): the backend publishes a package, its digest
// and its detached signature, one of them spoiled per row; only the valid package may
// reach the installer, and what reaches it is the private copy that was checked.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "api/APIClient.h"
#include "api/APIEndpoints.h"
#include "api/CurlHttpTransport.h"
#include "api/DeviceIdentity.h"
#include "api/MirroredDownloads.h"
#include "app/AppDelegate.h"
#include "tests/support/FakeStatusMenu.h"
#include "tests/support/RecordingMainWindow.h"
#include "tests/support/ScriptedAlerts.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitableQueue.h"
#include "tests/updates/UpdateTestSupport.h"
#include "tools/kova-devbackend/DevBackend.h"
#include "updates/ApiUpdateSource.h"
#include "updates/FileDigest.h"
#include "updates/UpdateRecord.h"

using namespace kova;
using namespace kova::test;

namespace {

const char* kDamaged = "The downloaded update was incomplete or damaged. Please try again.";
const char* kUnverified =
    "The downloaded update could not be verified and was discarded. Please download it from "
    "the website.";

// What is special about one row's update. Most values alter the published package;
// SwapAfterVerification and NameTakenInDownloads alter files on disk instead, and those two, like
// None, must still end in a hand-on.
enum class Spoil {
    None,
    FlipByte,
    FlipByteNoDigest,
    OtherKey,
    OlderSignedVersion,
    SignedForRunningVersion,
    SignedForAnotherVersion,
    SignatureMissing,
    SignatureOversized,
    Truncated,
    TruncatedNoDigest,
    UpperCaseDigest,
    SwapAfterVerification,
    NameTakenInDownloads,
};

// The client chain is built from the bottom up: API client, endpoints, downloads, source, app.
// Each is given references or pointers to objects made before it, so SetUp has to keep this order
// and TearDown releases them in reverse.
class UpdateIntegrityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(backend.start());
        // The backend's address is known once it has started, so the client is created here and
        // not as a member initializer. It is the single address in the list, so each API answer
        // comes from this backend.
        client = std::make_unique<APIClient>(
            queue, *transport, systemLog, std::vector<std::string>{backend.baseUrl()},
            APIRaceTiming{secondsToDuration(30), secondsToDuration(30)});
        endpoints = std::make_unique<APIEndpoints>(*client, identity, *transport);
        downloads = std::make_unique<MirroredDownloads>(*client);
        source = std::make_unique<ApiUpdateSource>(*client, *endpoints, *downloads);
        app = std::make_unique<AppDelegate>(AppPorts{
            .queue = queue,
            .defaults = defaults,
            .systemLog = systemLog,
            .statusMenu = menu,
            .alerts = alerts,
            .makeMainWindow = RecordingMainWindow::factoryInto(window),
            .dataHome = dir.path(),
            .updateSource = source.get(),
            .packageInstaller = &installer,
            .urlOpener = &browser,
            .downloadsFolder = [this] { return std::optional<std::string>(downloadsFolder); },
        });
        // The window pointer starts out null and is filled through the factory, so the window must
        // be shown before a test reads window->messages.
        app->showMainWindow();
    }

    // The client's pooled connections close before the backend stops.
    void TearDown() override {
        app.reset();
        source.reset();
        downloads.reset();
        endpoints.reset();
        client.reset();
        // The explicit reset is needed because backend is declared after transport: left to member
        // order, the backend would be destroyed first, while the transport still existed.
        transport.reset();
        backend.stop();
    }

    // Looks through the whole list for an exact title, so the update offer shown earlier does not
    // hide a later failure alert.
    static bool alertTitled(const ScriptedAlerts& alerts, const std::string& title) {
        for (const auto& a : alerts.shown) {
            if (a.title == title) return true;
        }
        return false;
    }

    TempDir dir;
    WaitableQueue queue;
    std::unique_ptr<CurlHttpTransport> transport = std::make_unique<CurlHttpTransport>(queue);
    devbackend::DevBackend backend{devbackend::DevBackendOptions{}};
    MemoryUserDefaults defaults;
    DeviceIdentity identity{defaults};
    RecordingLog systemLog;
    FakeStatusMenu menu;
    ScriptedAlerts alerts;
    RecordingInstaller installer;
    RecordingUrlOpener browser;
    RecordingMainWindow* window = nullptr;
    // Read through the lambda in AppPorts each time the app asks, so a test can point the same app
    // at another folder between updates.
    std::string downloadsFolder;
    std::unique_ptr<APIClient> client;
    std::unique_ptr<APIEndpoints> endpoints;
    std::unique_ptr<MirroredDownloads> downloads;
    std::unique_ptr<ApiUpdateSource> source;
    std::unique_ptr<AppDelegate> app;
};

TEST_F(UpdateIntegrityTest, OnlyTheValidPackageIsHandedOnAndItIsTheCheckedCopy) {
    auto otherKey = devbackend::newSigningKeyPem();
    ASSERT_TRUE(otherKey.ok());
    // Over 1 MiB, so the digest spans several pieces.
    devbackend::UpdatePackage valid = devbackend::newerUpdatePackage();
    // (3 << 20) / 2 is 1572864 bytes, or 1.5 MiB. The content only has to be large and match its
    // digest and signature; it need not be an installable package, because the installer just
    // records it.
    valid.content.resize((3u << 20) / 2);
    const std::string fileName = valid.file;

    struct Row {
        const char* name;
        Spoil spoil;
        const char* logLine;  // null: handed on
        const char* dialogText;
    };
    // The log line tells which check refused the package. A published digest is compared first and
    // gives the checksum message with the "damaged" text; without one, the same broken bytes get
    // as far as the signature check and give the "could not be verified" text.
    const Row rows[] = {
        {"valid package", Spoil::None, nullptr, nullptr},
        {"one flipped byte", Spoil::FlipByte, "Update rejected: checksum mismatch", kDamaged},
        {"one flipped byte, no published digest", Spoil::FlipByteNoDigest,
         "Update rejected: signature check failed", kUnverified},
        {"signature by another key", Spoil::OtherKey, "Update rejected: signature check failed",
         kUnverified},
        {"older signed version", Spoil::OlderSignedVersion,
         "Update rejected: signature check failed", kUnverified},
        {"signed for the running version", Spoil::SignedForRunningVersion,
         "Update rejected: signature check failed", kUnverified},
        {"signed for a newer version than offered", Spoil::SignedForAnotherVersion,
         "Update rejected: signature check failed", kUnverified},
        {"no signature published", Spoil::SignatureMissing,
         "Update rejected: signature check failed", kUnverified},
        {"signature file of 8 MiB", Spoil::SignatureOversized,
         "Update rejected: signature check failed", kUnverified},
        {"truncated download", Spoil::Truncated, "Update rejected: checksum mismatch", kDamaged},
        {"truncated download, no published digest", Spoil::TruncatedNoDigest,
         "Update rejected: signature check failed", kUnverified},
        {"upper-case published digest", Spoil::UpperCaseDigest,
         "Update rejected: checksum mismatch", kDamaged},
        {"file swapped after verification", Spoil::SwapAfterVerification, nullptr, nullptr},
        {"name already taken in Downloads", Spoil::NameTakenInDownloads, nullptr, nullptr},
    };
    int round = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh copy, so one row's changes cannot leak into the next.
        devbackend::UpdatePackage package = valid;
        switch (row.spoil) {
            // Only the served bytes change; content stays intact, so the test can still compare
            // against the good package. The flipped byte sits at 1572864 / 3 = 524288, well inside
            // the file, and the length stays the same, so a size check alone would not notice it.
            case Spoil::FlipByte:
            case Spoil::FlipByteNoDigest:
                package.servedContent = valid.content;
                (*package.servedContent)[valid.content.size() / 3] ^= 0x20;
                break;
            // Drops the last 4096 bytes, leaving 1568768 of 1572864, as when a transfer ends
            // early.
            case Spoil::Truncated:
            case Spoil::TruncatedNoDigest:
                package.servedContent = valid.content.substr(0, valid.content.size() - 4096);
                break;
            case Spoil::OtherKey:
                package.signingKeyPem = otherKey.value();
                break;
            // In this case and the next two the signing key is left alone and just the signed
            // version changes. A properly signed statement must still be refused when its version
            // is not the one offered, be it older, equal to the running one or newer.
            case Spoil::OlderSignedVersion:
                package.signedVersion = "0.9.0";
                break;
            case Spoil::SignedForRunningVersion:
                package.signedVersion = localUpdateVersion();
                break;
            case Spoil::SignedForAnotherVersion:
                package.signedVersion = "9.9.9";
                break;
            case Spoil::SignatureMissing:
                package.servedSignature = "";
                break;
            case Spoil::SignatureOversized:
                package.servedSignature = std::string(8u << 20, 'x');
                break;
            // The digest is the right one apart from its letter case: SHA-256 gives 32 bytes, so
            // 64 hex digits, of which a to f become A to F. The row expects a mismatch, which pins
            // the comparison as case-sensitive.
            case Spoil::UpperCaseDigest: {
                unsigned char raw[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                ASSERT_EQ(EVP_Digest(valid.content.data(), valid.content.size(), raw, &length,
                                     EVP_sha256(), nullptr),
                          1);
                std::string digest = lowerHex(raw, length);
                for (char& c : digest) c = static_cast<char>(std::toupper(c));
                package.publishedSha256 = digest;
                break;
            }
            // None, SwapAfterVerification and NameTakenInDownloads publish the package unchanged.
            default:
                break;
        }
        // These two rows keep the broken bytes set above but lose the digest, so the signature is
        // the check that has to catch them.
        if (row.spoil == Spoil::FlipByteNoDigest || row.spoil == Spoil::TruncatedNoDigest) {
            package.publishedSha256 = "";
        }
        ASSERT_FALSE(backend.publishUpdate(package));

        // A new folder per row (Downloads1, Downloads2, ...) keeps files left by earlier rows from
        // taking the name and changing where the download is saved.
        downloadsFolder = dir.file("Downloads" + std::to_string(++round));
        ASSERT_TRUE(makeDirectories(downloadsFolder));
        const std::string inDownloads = joinPath(downloadsFolder, fileName);
        std::string expectedDownload = inDownloads;
        // The existing file must not be overwritten, so the download is expected beside it, with "
        // (2)" before the extension.
        if (row.spoil == Spoil::NameTakenInDownloads) {
            ASSERT_FALSE(writeFileAtomically(inDownloads, "the user's own file"));
            expectedDownload = joinPath(downloadsFolder, "kova_" + valid.version + "_dev (2).deb");
        }
        // Starting out connected opens a gap between verification and hand-over, and the swap is
        // made in that gap.
        const bool swap = row.spoil == Spoil::SwapAfterVerification;
        // A connected tunnel is taken down first; the installer waits for it.
        app->connectionState = swap ? ConnectionState::Connected : ConnectionState::Disconnected;
        // The rows share one app, so alerts, installer and log are emptied here; otherwise an old
        // log line or alert would end the wait below at once. The script is cleared too, because a
        // row without a failure leaves its "Later" answer unused.
        alerts.shown.clear();
        alerts.script.clear();
        installer.handedOn.clear();
        systemLog.clear();
        alerts.pressNext(0);  // "Update"
        alerts.pressNext(1);  // "Later" on a failure

        bool completed = false;
        app->checkForUpdatesShowUpToDate(true, [&] { completed = true; });
        // Stops at either outcome, so an unexpected rejection or acceptance shows up in the checks
        // below and not as a 30 s timeout.
        ASSERT_TRUE(queue.pumpUntil(
            [&] {
                return alertTitled(alerts, "Update Failed") ||
                       systemLog.contains("KOVA: Update verified, starting installation");
            },
            std::chrono::seconds(30)));
        EXPECT_TRUE(completed);

        if (swap) {
            // Between the check and the hand-over, someone replaces the downloaded file.
            EXPECT_TRUE(installer.handedOn.empty());
            ASSERT_FALSE(writeFileAtomically(inDownloads, "#!/bin/sh\necho swapped\n"));
            // 12 s of virtual time covers the longest wait for the disconnect, 24 checks of 0.5 s.
            queue.advanceSeconds(12);
        }

        if (row.logLine) {
            EXPECT_TRUE(systemLog.contains(std::string("KOVA: ") + row.logLine));
            // Two alerts exactly: the update offer at index 0 and the failure at index 1.
            ASSERT_EQ(alerts.shown.size(), 2u);
            EXPECT_EQ(alerts.shown[1].text, row.dialogText);
            EXPECT_TRUE(installer.handedOn.empty());
            EXPECT_FALSE(fileExists(inDownloads)) << "a rejected download was kept";
            // is_empty throws if the folder does not exist, so the folder itself must remain.
            // Being empty also means that the copy handed on in the first row is gone by the time
            // a later row is rejected.
            EXPECT_TRUE(
                std::filesystem::is_empty(joinPath(app->applicationSupportDirectory(), "updates")));
            continue;
        }
        ASSERT_EQ(installer.handedOn.size(), 1u);
        const auto& handOn = installer.handedOn[0];
        // The content was read at the moment of hand-over. In the swap row this is what shows that
        // the replaced file in Downloads was not used.
        EXPECT_EQ(handOn.content, valid.content);
        EXPECT_NE(handOn.path, expectedDownload);
        EXPECT_EQ(
            handOn.path.rfind(joinPath(app->applicationSupportDirectory(), "updates/update-"), 0),
            0u)
            << handOn.path;
        struct stat folder {};
        // Checks the folder that holds the copy, found by cutting the path at its last slash. The
        // mask 0777 removes the file type bits, and 0700 means that other users can neither list
        // nor enter the folder.
        ASSERT_EQ(::stat(handOn.path.substr(0, handOn.path.rfind('/')).c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_EQ(window->messages.back().text, "Updating...");
        EXPECT_EQ(app->connectionState, ConnectionState::Disconnected);
        if (swap) {
            EXPECT_TRUE(systemLog.contains("KOVA: Disconnecting..."));
        } else {
            // Left out for the swap row, where the test itself has overwritten the download.
            EXPECT_EQ(readFile(expectedDownload), valid.content) << "the download stays";
        }
        if (row.spoil == Spoil::NameTakenInDownloads) {
            EXPECT_EQ(readFile(inDownloads), "the user's own file");
        }
    }
}

}  // namespace
