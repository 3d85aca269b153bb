/*
 * Keeps two payload files in one folder and decodes them afresh at each restore; no parsed result
 * is held in memory. Saving stores the text unchecked, so whether it is usable is judged only when
 * it is read back. Restoring the directory may also write: when the cached copy yields no servers,
 * it tries the bundled snapshot and reads the file once more. The age comes from the file's
 * modification time alone, so whatever changes that time changes the age.
 */
#include "discovery/DirectoryCache.h"

#include <cstdio>
#include <limits>

#include "core/Files.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/Kven.h"

namespace kova {

namespace {
constexpr mode_t kCacheMode = 0600;
}

DirectoryCache::DirectoryCache(std::string folder, const Clock& clock,
                               std::optional<std::string> seedPath, LogFn appendLog)
    : folder_(std::move(folder)),
      clock_(clock),
      seedPath_(std::move(seedPath)),
      log_(std::move(appendLog)) {}

std::string DirectoryCache::identityCachePath() const {
    return joinPath(folder_, "identity.kven");
}

std::string DirectoryCache::directoryCachePath() const {
    return joinPath(folder_, "directory.kven");
}

void DirectoryCache::write(const std::string& path, std::string_view text) const {
    // Tested at each write, so a folder removed while the program runs is created again.
    if (!fileExists(folder_)) makeDirectories(folder_, 0700);
    (void)writeFileAtomically(path, text, kCacheMode);
}

void DirectoryCache::saveCachedIdentity(std::string_view text) {
    write(identityCachePath(), text);
}

void DirectoryCache::saveCachedDirectory(std::string_view text) {
    write(directoryCachePath(), text);
}

std::optional<Json> DirectoryCache::restoreCachedIdentity() const {
    return kova_decryptAndParseDict(readFile(identityCachePath()));
}

std::optional<ServerDirectory> DirectoryCache::restoreCachedDirectory() {
    auto directory = kova_decryptAndParseDirectory(readFile(directoryCachePath()).value_or(""));
    if (kova_directoryHasServers(directory)) return directory;
    seedDirectoryCache();
    // Seeding returns nothing, so its outcome is seen only by reading the file again. If it gave
    // up early, this read meets the same unusable cache and the result is none.
    directory = kova_decryptAndParseDirectory(readFile(directoryCachePath()).value_or(""));
    if (kova_directoryHasServers(directory)) return directory;
    return std::nullopt;
}

void DirectoryCache::clearCachedIdentity() {
    std::remove(identityCachePath().c_str());
}

void DirectoryCache::clearCachedDirectory() {
    std::remove(directoryCachePath().c_str());
}

void DirectoryCache::seedDirectoryCache() {
    if (!seedPath_) return;
    auto text = readFile(*seedPath_);
    if (!text) return;
    auto snapshot = kova_decryptAndParseDirectory(*text);
    // Checked before the write, so a snapshot without servers does not replace the cache file.
    if (!kova_directoryHasServers(snapshot)) return;
    if (!fileExists(folder_)) makeDirectories(folder_, 0700);
    if (writeFileAtomically(directoryCachePath(), *text, kCacheMode)) return;

    SystemTime updated{};  // the start of 1970: a snapshot without a date is stale at once
    if (auto value = jsonString(snapshot->document, "updated")) {
        if (auto parsed = parseDirectoryUpdated(*value)) updated = *parsed;
    }
    setFileModificationTime(directoryCachePath(), updated);
    if (log_) log_("Directory: seeded from bundled snapshot");
}

double DirectoryCache::directoryCacheAge() const {
    auto modified = fileModificationTime(directoryCachePath());
    if (!modified) return std::numeric_limits<double>::infinity();
    // Uses the wall clock: a file dated 90 seconds ago gives 90.0, and one dated ahead of the
    // clock gives a negative age.
    return std::chrono::duration<double>(clock_.nowSystem() - *modified).count();
}

}  // namespace kova
