// Updates: the version check and offer, the download into the Downloads folder, the
// digest and signature checks of a private copy, and handing that copy to the system.
#include <unistd.h>

#include "app/AppDelegate.h"
#include "app/UrlOpener.h"
#include "core/CatalogueMark.h"
#include "core/Files.h"
#include "core/Localization.h"
#include "updates/DownloadsFolder.h"
#include "updates/FileDigest.h"
#include "updates/PackageInstaller.h"
#include "updates/PackageSignature.h"
#include "updates/PackageStatement.h"
#include "updates/PrivateUpdateFolder.h"
#include "updates/UpdateRecord.h"
#include "updates/UpdateSource.h"
#include "updates/VersionCompare.h"

namespace kova {

namespace {

// An update passes through a chain of steps joined by callbacks: the version record is kept in
// pendingUpdateInfo, the package goes to Downloads, its signature to a private folder, and the
// package is then copied into that folder, checked and handed over. The record supplies the file
// name, digest and version that later steps compare against. updateFolder_, updateFileName_ and
// updateInProgress_ describe the one running update, and once set they are released by either
// launchInstallerAtURL or abandonUpdate. Failures after the download begins discard the files
// before the user is told.
constexpr int kLastDisconnectCheck = 23;
constexpr double kDisconnectCheckSeconds = 0.5;

// These texts stay untranslated here and pass through L() where they are shown, so they follow the
// language in use at that moment.
const char* kDownloadFailedText =
    N_("The update could not be downloaded. You can try again later, or open the download page.");
const char* kDamagedText = N_("The downloaded update was incomplete or damaged. Please try again.");
const char* kUnverifiedText =
    N_("The downloaded update could not be verified and was discarded. Please download it from "
       "the website.");

}  // namespace

// ---- Checking ----

void AppDelegate::checkForUpdatesWithCompletion(std::function<void()> completion) {
    checkForUpdatesShowUpToDate(false, std::move(completion));
}

void AppDelegate::checkForUpdatesManual() {
    checkForUpdatesShowUpToDate(true, nullptr);
}

void AppDelegate::checkForUpdates() {
    checkForUpdatesShowUpToDate(false, nullptr);
}

void AppDelegate::checkForUpdatesShowUpToDate(bool showUpToDate, std::function<void()> completion) {
    appendLog("Checking for updates...");
    // The completion is called at the end whatever the outcome: failure, no record for this
    // platform, up to date, or an offer. The dialogs are modal, so it runs after they have been
    // answered.
    auto checked = [this, showUpToDate, completion](Result<Json> reply) {
        if (!reply) {
            ports_.systemLog.write("KOVA: Update check failed: " + reply.error().message);
        } else if (auto record = platformVersionRecord(reply.value())) {
            const std::string remote = (*record)["version"].get<std::string>();
            const std::string local = localUpdateVersion();
            // isVersion(a, b) is used here as "a is newer than b". Equal versions therefore fall
            // through to the up-to-date branch.
            if (isVersion(remote, local)) {
                appendLog(
                    format("Update available: %s (current: %s)", remote.c_str(), local.c_str()));
                // Stored before the prompt, because accepting the offer starts the download from
                // inside that call and the download reads this record.
                pendingUpdateInfo = *record;
                promptUpdateToVersion(remote, updateTitle(*record, userLanguage()));
            } else if (showUpToDate) {
                AlertSpec upToDate;
                upToDate.title = L("No Updates Available");
                upToDate.text =
                    format(L("You're running the latest version (%s).").c_str(), local.c_str());
                upToDate.buttons = {L("OK")};
                upToDate.style = AlertStyle::Informational;
                alerts().runModalInFront(upToDate);
            }
        }
        if (completion) completion();
    };
    UpdateSource* source = ports_.updateSource;
    if (!source) {
        // Posted instead of called directly, so the completion does not run before this function
        // has returned to its caller.
        queue().post(guarded([checked] {
            checked(Error{"KOVA", -1, "no update source is configured"});
        }));
        return;
    }
    source->fetchVersions(guarded(checked));
}

std::string AppDelegate::userLanguage() const {
    auto language = defaults().object("Language");
    // A setting that is missing, not a string or empty gives "en".
    if (language && language->is_string() && !language->get<std::string>().empty()) {
        return language->get<std::string>();
    }
    return "en";
}

// ---- Offering ----

void AppDelegate::promptUpdateToVersion(const std::string& version,
                                        const std::optional<std::string>& title) {
    updateAvailable = true;
    if (mainWindow() && connectionState == ConnectionState::Disconnected) {
        mainWindow()->showMessage(L("Update available"), MessageKind::OrangeUpper);
    }
    const std::string site = ports_.updateSource ? ports_.updateSource->siteURL() : "";
    // Set before the alert is shown, since its link opens this page while the alert is still up.
    updateNotesURL = updateNotesPage(site, userLanguage(), version);

    AlertSpec offer;
    offer.title = L("Update Available");
    offer.style = AlertStyle::Informational;
    offer.accessoryLines.push_back(format(L("Version %s").c_str(), version.c_str()));
    if (title && !title->empty()) offer.accessoryLines.push_back(*title);
    offer.accessoryLink = AlertLink{L("More details"), guarded([this] { openUpdateNotes(); })};
    offer.buttons = {L("Update"), L("Later")};
    if (alerts().runModalInFront(offer).button == 0) downloadAndInstallUpdate();
}

// ---- Downloading ----

void AppDelegate::downloadAndInstallUpdate() {
    // Each of these three values may be absent: no file name in the record, no Downloads folder,
    // or no free name in it. One gap is enough to leave destination empty and send the user to the
    // web page instead.
    auto file = pendingUpdateInfo ? updateFileName(*pendingUpdateInfo) : std::nullopt;
    auto folder = ports_.downloadsFolder ? ports_.downloadsFolder() : userDownloadsFolder();
    // A name already taken in Downloads is kept; the download gets the next free name.
    auto destination = file && folder ? unusedDownloadPath(*folder, *file) : std::nullopt;
    UpdateSource* source = ports_.updateSource;
    if (!destination || !source) {
        openInstallPage();
        return;
    }
    // The mirrored download runs one transfer at a time.
    if (updateInProgress_) {
        appendLog("Update download already in progress");
        return;
    }

    const std::string privateParent = joinPath(applicationSupportDirectory(), "updates");
    // Has to come after the in-progress check, since it clears away folders from earlier updates
    // and would otherwise take the running one with them.
    PrivateUpdateFolder::removeStale(privateParent);
    auto privateFolder = PrivateUpdateFolder::create(privateParent);
    if (!privateFolder) {
        appendLog("Update download failed: " + privateFolder.error().message);
        updateFailedWithMessage(L(kDownloadFailedText));
        return;
    }
    updateFolder_ = std::move(privateFolder.value());
    // The published name is kept, not the one chosen in Downloads, which may differ when the name
    // was taken. The signed statement is compared with this name, so using the local one would
    // reject a genuine package.
    updateFileName_ = *file;
    updateInProgress_ = true;

    if (mainWindow()) mainWindow()->showMessage(L("Downloading update..."), MessageKind::Plain);
    appendLog(format("Downloading %s...", file->c_str()));

    // Shared because the progress callback outlives this function. Starting at -1 lets 0 percent
    // be shown.
    auto lastShown = std::make_shared<long>(-1);
    auto progress = guarded([this, lastShown](double fraction, std::int64_t, std::int64_t) {
        // Fractions are cut to whole percents and repeats are skipped: 0.421 and 0.428 both give
        // 42, so the second does not redraw the message.
        long percent = static_cast<long>(fraction * 100);
        if (percent == *lastShown || !mainWindow()) return;
        *lastShown = percent;
        mainWindow()->showMessage(format(L("Downloading update... %ld%%").c_str(), percent),
                                  MessageKind::Plain);
    });
    auto failed = [this](const Error& error) {
        appendLog("Update download failed: " + error.message);
        abandonUpdate();
        updateFailedWithMessage(L(kDownloadFailedText));
    };
    const std::string packagePath = *destination;
    // Built from the published name, so "a.pkg" looks for "a.pkg.sig" even if the package was
    // saved under another name.
    const std::string signatureName = *file + ".sig";
    source->downloadFile(
        *file, packagePath, progress,
        guarded([this, source, failed, packagePath, signatureName](std::optional<Error> error) {
            // The failure handler calls abandonUpdate, which also clears the in-progress flag so
            // the user can try again.
            if (error) return failed(*error);
            if (!updateFolder_) return;
            // The detached signature comes over the same routes, straight into the
            // private folder; a longer one is stopped while it arrives.
            source->downloadFile(signatureName, updateFolder_->file(signatureName), nullptr,
                                 guarded([this, packagePath](std::optional<Error> error) {
                                     // Verification starts only here, with both files complete.
                                     if (!error) return verifyAndLaunchInstallerAtURL(packagePath);
                                     // A package that cannot be verified is not left in Downloads.
                                     ::unlink(packagePath.c_str());
                                     appendLog("Update download failed: " + error->message);
                                     appendLog("Update rejected: signature check failed");
                                     abandonUpdate();
                                     updateFailedWithMessage(L(kUnverifiedText));
                                 }),
                                 static_cast<std::int64_t>(kMaxSignatureFileBytes));
        }),
        kMaxDownloadBytes);
}

// ---- Verifying ----

std::optional<std::string> AppDelegate::sha256ForFileAtURL(const std::string& path) const {
    return sha256ForFile(path);
}

void AppDelegate::verifyAndLaunchInstallerAtURL(const std::string& path) {
    if (!updateFolder_) return;
    // Captures path by reference, so it may be used only during this call. The download and the
    // private folder are both gone before the alert opens, because the alert blocks until it is
    // answered.
    auto reject = [this, &path](const char* logLine, const char* text) {
        ::unlink(path.c_str());
        appendLog(logLine);
        abandonUpdate();
        updateFailedWithMessage(L(text));
    };

    // Everything below reads the private copy through its descriptor; the copy is what
    // gets installed, whatever happens to the file in Downloads meanwhile.
    auto copy = updateFolder_->copyIn(path, updateFileName_);
    if (!copy) {
        ports_.systemLog.write("KOVA: " + copy.error().message);
        return reject("Update rejected: the package could not be read", kDamagedText);
    }
    // May be empty if the copy cannot be hashed. An empty digest differs from any published one,
    // and where none is published the signature check refuses it.
    const std::optional<std::string> digest = sha256ForDescriptor(copy.value());

    auto published = pendingUpdateInfo ? jsonString(*pendingUpdateInfo, "sha256") : std::nullopt;
    // A record without a digest skips just this comparison. The signature check below still ties
    // the signed digest to the copy. A mismatch here is reported as damage, with advice to try
    // again.
    if (published && !published->empty() && digest != *published) {
        return reject("Update rejected: checksum mismatch", kDamagedText);
    }
    if (!installerIsSignedByUsAtURL(updateFolder_->file(updateFileName_ + ".sig"), updateFileName_,
                                    digest)) {
        return reject("Update rejected: signature check failed", kUnverifiedText);
    }
    appendLog("Update verified, starting installation");

    // The installer gets the private copy that was checked, not the file in Downloads.
    const std::string packagePath = updateFolder_->file(updateFileName_);
    if (connectionState != ConnectionState::Disconnected) {
        if (mainWindow()) {
            mainWindow()->showMessage(L("Disconnecting to install update..."), MessageKind::Plain);
        }
        disconnect();
        // disconnect() may return before the tunnel is down, so the launch is left to a repeated
        // check of the state.
        launchInstallerWhenDisconnected(packagePath, 0);
    } else {
        launchInstallerAtURL(packagePath);
    }
}

bool AppDelegate::installerIsSignedByUsAtURL(const std::string& signaturePath,
                                             const std::string& fileName,
                                             const std::optional<std::string>& digest) {
    auto rejected = [this](const std::string& reason) {
        ports_.systemLog.write("KOVA: Installer signature rejected:\n" + reason);
        return false;
    };
    auto text = readFile(signaturePath);
    if (!text) return rejected("signature file unreadable");
    // No field of the statement is read until the signature over it has been verified. The tests
    // after it then ask whether this statement belongs to this package, this name and this offer.
    auto statement = PackageSignatureVerifier::pinned().verify(*text);
    if (!statement) return rejected(statement.error().message);
    // This ties the signature to the package: the signature covers the statement, and the
    // statement's digest must equal that of the copy.
    if (!digest || statement.value().sha256 != *digest) {
        return rejected("signed digest differs from the package");
    }
    if (statement.value().file != fileName) return rejected("signed for another file");
    // Only the version offered, and only one newer than this: a genuine package of
    // the running (or an older) version must not be installed over it again.
    const std::string& signedVersion = statement.value().version;
    const auto offered = pendingUpdateInfo ? jsonString(*pendingUpdateInfo, "version")
                                           : std::optional<std::string>();
    // Versions count as the same when neither is newer than the other. With 2.1 offered, a signed
    // 2.1 gives false both ways and passes, while a signed 2.0 makes the second comparison true
    // and is rejected. A record without a version is rejected as well.
    if (!offered || isVersion(signedVersion, *offered) || isVersion(*offered, signedVersion)) {
        return rejected("signed version " + signedVersion + " is not the offered version " +
                        offered.value_or("(none)"));
    }
    const std::string local = localUpdateVersion();
    if (!isVersion(signedVersion, local)) {
        return rejected("signed version " + signedVersion +
                        " is not newer than the running version " + local);
    }
    return true;
}

// ---- Launching ----

void AppDelegate::launchInstallerWhenDisconnected(const std::string& packagePath, int attempt) {
    // Attempts 0 to 23 each wait half a second while the tunnel is still up, which makes 24 waits
    // or about 12 seconds. Attempt 24 no longer meets the condition, so the installer is launched
    // even if the state has not reached Disconnected.
    if (connectionState != ConnectionState::Disconnected && attempt <= kLastDisconnectCheck) {
        queue().postAfter(secondsToDuration(kDisconnectCheckSeconds),
                          guarded([this, packagePath, attempt] {
                              launchInstallerWhenDisconnected(packagePath, attempt + 1);
                          }));
        return;
    }
    launchInstallerAtURL(packagePath);
}

void AppDelegate::launchInstallerAtURL(const std::string& packagePath) {
    if (mainWindow()) mainWindow()->showMessage(L("Updating..."), MessageKind::Plain);
    if (ports_.packageInstaller) {
        ports_.packageInstaller->installPackage(packagePath);
    } else {
        appendLog("No installer to hand the update to");
    }
    // The copy stays for the installer; the next update clears the folder away.
    updateFolder_.reset();
    updateInProgress_ = false;
}

void AppDelegate::abandonUpdate() {
    // The files have to be removed through the object before it is released, since releasing alone
    // leaves them on disk, as the launch above relies on.
    if (updateFolder_) updateFolder_->removeAll();
    updateFolder_.reset();
    updateInProgress_ = false;
}

// ---- Failing and web pages ----

void AppDelegate::updateFailedWithMessage(const std::string& message) {
    // Replaces the last progress text, so the window shows the update as still on offer after the
    // alert is closed.
    if (mainWindow()) mainWindow()->showMessage(L("Update available"), MessageKind::OrangeUpper);
    AlertSpec failed;
    failed.title = L("Update Failed");
    failed.text = message;
    failed.buttons = {L("Open Download Page"), L("Later")};
    failed.style = AlertStyle::Warning;
    if (alerts().runModalInFront(failed).button == 0) openInstallPage();
}

void AppDelegate::openInstallPage() {
    // Without an update source the page is built from an empty site string.
    const std::string site = ports_.updateSource ? ports_.updateSource->siteURL() : "";
    if (ports_.urlOpener) ports_.urlOpener->openURL(installPage(site));
}

void AppDelegate::openUpdateNotes() {
    if (updateNotesURL && !updateNotesURL->empty() && ports_.urlOpener) {
        ports_.urlOpener->openURL(*updateNotesURL);
    }
}

}  // namespace kova
