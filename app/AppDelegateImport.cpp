// Importing OpenVPN profiles: files opened with the application or dropped on the main
// window, the import command's file chooser, reading and saving a copy, publishing the
// servers, and connecting to an imported server. Main queue only.
//
// An imported text is untrusted: it is only stored and handed to the helper, which
// filters the options it accepts. Nothing here runs or expands it.
#include <chrono>

#include "app/AppDelegate.h"
#include "app/ProfileImport.h"
#include "core/CountText.h"
#include "core/Files.h"
#include "core/Localization.h"
#include "discovery/Kven.h"

namespace kova {

namespace {

// The saved copy may hold keys: only the user reads it.
constexpr mode_t kSavedProfileMode = 0600;

double secondsSince1970(SystemTime when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// The stored import time; none unless it is a number of seconds a date can hold.
std::optional<SystemTime> storedDate(const std::optional<Json>& value) {
    if (!value || !value->is_number()) return std::nullopt;
    const double seconds = value->get<double>();
    constexpr double kLatest = 253402300799.0;  // the last second of the year 9999
    // Written as a negated range test so that NaN is rejected too: both comparisons are false for
    // it, and a test for values outside the range would let it through.
    if (!(seconds >= 0 && seconds <= kLatest)) return std::nullopt;
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

// Returns false before showing anything, so a file of another type has no visible effect. True
// means the user was asked, not that the profile was imported.
bool AppDelegate::applicationOpenFile(const std::string& path) {
    if (!isOpenableProfilePath(path)) return false;
    showMainWindow();
    confirmAndImportURL(path);
    return true;
}

void AppDelegate::confirmAndImportURL(const std::optional<std::string>& path) {
    if (!path) return;
    showMainWindow();
    AlertSpec ask;
    ask.style = AlertStyle::Informational;
    ask.title = L("Import Profile?");
    ask.text = format(L("Load the server profile “%s” and use its servers?").c_str(),
                      lastPathComponent(*path).c_str());
    ask.buttons = {L("Import"), L("Cancel")};
    if (alerts().runModalInFront(ask).button == 0) loadProfileFromURL(*path);
}

// Asks for no confirmation, unlike confirmAndImportURL, because the user has just picked the file
// in the chooser. Cancelling the chooser gives no path and changes nothing.
void AppDelegate::loadProfileFromFile() {
    FileChooser* chooser = ports_.fileChooser;
    if (!chooser) return;
    FileChooserSpec request;
    request.title = L("Select OpenVPN Profile");
    request.allowedTypes.assign(std::begin(kProfileExtensions), std::end(kProfileExtensions));
    if (auto path = chooser->chooseFile(request)) loadProfileFromURL(*path);
}

// Checks everything before it changes anything: any refusal leaves the current profile, the saved
// copy and the settings as they were. Only an accepted file is saved, applied and followed by the
// offer to connect.
void AppDelegate::loadProfileFromURL(const std::string& path) {
    const std::string fileName = lastPathComponent(path);
    Result<std::string> read = readProfileFile(path);
    std::optional<std::string> refusal;
    if (!read) {
        refusal = read.error().message;
    } else if (read.value().empty()) {
        refusal = format(L("The file “%s” is empty.").c_str(), fileName.c_str());
    } else if (auto entries = multiProfileEntries(kova_decryptProfile(read.value()))) {
        // Exactly kMaxProfileEntries entries are still accepted. The count is tested first, so
        // records are never built from an oversized set.
        if (entries->size() > kMaxProfileEntries) {
            refusal = format(LN("“%s” holds more than %lu profiles.",
                                "“%s” holds more than %lu profiles.", kMaxProfileEntries)
                                 .c_str(),
                             fileName.c_str(), static_cast<unsigned long>(kMaxProfileEntries));
        } else if (importedServerRecords(*entries, fileName).empty()) {
            // A set without a single usable entry would leave nothing to connect to.
            refusal =
                format(L("“%s” holds no profile with a configuration.").c_str(), fileName.c_str());
        }
    }
    if (refusal) {
        appendLog(format(L("Failed to load profile: %s").c_str(), refusal->c_str()));
        AlertSpec failed;
        failed.style = AlertStyle::Critical;
        failed.title = L("Failed to Load Profile");
        failed.text = *refusal;
        failed.buttons = {L("OK")};
        alerts().runModalInFront(failed);
        return;
    }

    const std::string& text = read.value();
    // Kept exactly as read (still scrambled when it was), so it is restored the same way.
    if (auto error = writeFileAtomically(savedProfilePath(), text, kSavedProfileMode))
        appendLog(format(L("Failed to save profile: %s").c_str(), error->message.c_str()));
    // Must be written before applyLoadedProfile, because publishImportedProfiles reads this
    // setting back for the date it shows. In the other order the window would show the previous
    // import's date.
    updateSetting("importedDate", secondsSince1970(queue().nowSystem()));
    applyLoadedProfile(kova_decryptProfile(text), fileName, false);

    // Asked in a later turn of the queue, so this call has returned and the imported servers are
    // already published when the modal alert opens. Without a main window the question is dropped.
    queue().post(guarded([this] {
        if (!mainWindow()) return;
        AlertSpec ask;
        ask.style = AlertStyle::Informational;
        ask.title = L("Profile Imported");
        ask.text = L("Would you like to connect now?");
        ask.buttons = {L("Connect"), L("Not Now")};
        if (alerts().runModalInFront(ask).button == 0) connect();
    }));
}

// Shared by a new import and a restore at launch. Restoring skips writing the profile name to the
// settings and logs a different line; the rest is the same.
void AppDelegate::applyLoadedProfile(const std::string& plain, const std::string& name,
                                     bool restoring) {
    const std::optional<Json> entries = multiProfileEntries(plain);
    if (entries) {
        // A provisional choice from the set. When publishing yields records, configContent is
        // replaced by the first record's profile, so this value lasts only if there are none.
        configContent = jsonString((*entries)[preferredIndexInProfiles(*entries)], "profile");
    } else {
        configContent = plain;
    }
    configName = name;
    // Set before the window and the profile state are updated, so that server lookups from here on
    // use the imported list and directory refreshes are refused.
    usingCustomProfile = true;
    if (restoring) {
        appendLog(format(L("Restored imported profile: %s").c_str(), name.c_str()));
    } else {
        updateSetting("profileName", name);
        appendLog(entries ? format(LN("Loaded profile: %s (%lu servers)",
                                      "Loaded profile: %s (%lu servers)", entries->size())
                                       .c_str(),
                                   name.c_str(), static_cast<unsigned long>(entries->size()))
                          : format(L("Loaded profile: %s").c_str(), name.c_str()));
    }
    if (MainWindowView* window = mainWindow()) {
        window->updateConfigInfo(configContent, name, false);
        window->updateUserInfo(name, std::nullopt);
    }
    updateProfileUIState(ProfileState::Imported);
    if (entries) {
        publishImportedProfiles(entries, std::nullopt, name);
    } else {
        publishImportedProfiles(std::nullopt, plain, name);
    }
}

// Turns either a set or one configuration into server records and makes them the active list. A
// non-empty set takes precedence over singleConfig.
void AppDelegate::publishImportedProfiles(const std::optional<Json>& entries,
                                          const std::optional<std::string>& singleConfig,
                                          const std::string& fileName) {
    ServerList records;
    if (entries && entries->is_array() && !entries->empty()) {
        records = importedServerRecords(*entries, fileName);
    } else if (singleConfig && !singleConfig->empty()) {
        if (auto record = singleProfileRecord(*singleConfig)) records.push_back(std::move(*record));
    }
    // Nothing is touched without records, so the servers and probe results already held survive.
    if (records.empty()) return;

    usingCustomProfile = true;
    usingServerProfile = false;
    importedFileName = fileName;
    // The directory and its measurements belong to the servers being replaced. Without probeDate
    // the next staleness check also sees the probe as due.
    cachedDirectory.reset();
    probeResults.clear();
    probeDate.reset();
    importedServers = records;
    // The records keep their file order for now, since there are no probe results to rank them by.
    rankedServers = records;
    // A missing or unusable stored time falls back to now, so importedDate always holds a value
    // when it is dereferenced for the window below.
    importedDate = storedDate(getSetting("importedDate")).value_or(queue().nowSystem());
    // The old pick is an id from the previous list and could match an unrelated imported record,
    // so it is dropped.
    selectedServerId.reset();
    configContent = records.front()->profile;

    if (MainWindowView* window = mainWindow()) {
        window->updateAvailableServers(records, std::nullopt);
        window->updateImportedStatus(fileName, *importedDate);
        window->showImportedProfile(fileName, records.front());
    }
    refreshServerProbe();
}

// Uses the ranked list as it stands, without ranking again as connectWithDirectory does. An empty
// list ends the attempt in the disconnected state, marked as failed.
void AppDelegate::connectWithImported() {
    if (auto server = effectiveServer()) {
        connectToServer(*server);
        return;
    }
    appendLog(L("No servers available"));
    lastConnectionFailed = true;
    transitionToState(ConnectionState::Disconnected, L("No servers available"));
}

}  // namespace kova
