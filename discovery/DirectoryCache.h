// The on-disk caches of the identity ("identity.kven") and the server directory
// ("directory.kven"), both holding the payload exactly as the backend sent it, and
// the shipped snapshot that seeds an empty directory cache. The directory file's
// modification time is the directory's age.
//
// Main queue only. The caches hold the account's private key, which the payload
// format only scrambles, so both files are written with mode 0600.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"
#include "core/Json.h"
#include "discovery/ServerRecordReader.h"

namespace kova {

class DirectoryCache {
  public:
    using LogFn = std::function<void(const std::string&)>;

    // `folder`: the application folder (created 0700 when missing at the first write).
    // `seedPath`: the shipped "directory-seed.json", none when the build has none.
    // `appendLog`: the application log. `clock` must outlive the cache.
    DirectoryCache(std::string folder, const Clock& clock, std::optional<std::string> seedPath,
                   LogFn appendLog);

    [[nodiscard]] std::string identityCachePath() const;
    [[nodiscard]] std::string directoryCachePath() const;

    // Write errors are ignored: a missing cache only costs a fetch.
    void saveCachedIdentity(std::string_view text);
    void saveCachedDirectory(std::string_view text);

    // The identity object in the cache, or none.
    [[nodiscard]] std::optional<Json> restoreCachedIdentity() const;
    // The cached directory when it has servers; otherwise the cache is seeded from the
    // snapshot and read again. None when neither has servers.
    [[nodiscard]] std::optional<ServerDirectory> restoreCachedDirectory();

    void clearCachedIdentity();
    void clearCachedDirectory();

    // Copies the snapshot into the directory cache when it has servers, and dates the
    // file with the snapshot's "updated" time (the start of 1970 when it has none).
    void seedDirectoryCache();

    // Seconds since the directory file was last written (by a fetch or the seed);
    // positive infinity when there is no file.
    [[nodiscard]] double directoryCacheAge() const;

  private:
    void write(const std::string& path, std::string_view text) const;

    std::string folder_;
    const Clock& clock_;
    std::optional<std::string> seedPath_;
    LogFn log_;
};

}  // namespace kova
