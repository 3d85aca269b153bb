/*
 * Runs the on-disk directory and identity caches in a temporary folder, with a virtual queue as
 * their clock so that ages can be worked out exactly. Each fixture test saves or seeds a file,
 * restores it through the cache, and compares the parsed result with the raw bytes, file time,
 * permissions or log. A usable cached directory wins over the seed, and a seeded copy takes its
 * file time from the snapshot's own "updated" member, so an old snapshot also reports an old age.
 * The final test leaves the fixture and checks the snapshot found in the default resource folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "core/Files.h"
#include "core/VirtualMainQueue.h"
#include "discovery/BundledResource.h"
#include "discovery/DirectoryCache.h"
#include "discovery/DirectoryDocument.h"
#include "discovery/Kven.h"
#include "kova/BuildSettings.h"
#include "tests/support/TempDir.h"

using kova::Json;

namespace {

class DirectoryCacheTest : public ::testing::Test {
  protected:
    kova::test::TempDir dir;
    kova::VirtualMainQueue queue;
    std::vector<std::string> log;
    // Must stay below dir: members are initialised in declaration order, and this initialiser
    // calls dir.file().
    std::string seedPath = dir.file("directory-seed.json");

    // The log callback captures this fixture, so a returned cache must not outlive it. Every cache
    // made here uses the same KOVA folder, so two caches in one test see the same files.
    kova::DirectoryCache makeCache(std::optional<std::string> seed) {
        return kova::DirectoryCache(dir.file("KOVA"), queue, std::move(seed),
                                    [this](const std::string& line) { log.push_back(line); });
    }
    // The writer's result is truthy on failure. A fatal assertion in a helper returns from the
    // helper alone, so the calling test carries on after a failed write.
    void writeSeed(const std::string& text) {
        ASSERT_FALSE(kova::writeFileAtomically(seedPath, text));
    }
};

TEST_F(DirectoryCacheTest, SeedingDatesTheCacheWithTheSnapshotsUpdatedTime) {
    using namespace std::chrono;
    const auto day = sys_days(year(2024) / 5 / 1);
    struct Row {
        const char* name;
        std::string updatedMember;
        kova::SystemTime expected;
    };
    const Row rows[] = {
        {"milliseconds", R"("updated": "2024-05-01T00:00:00.500Z",)", day + milliseconds(500)},
        {"whole seconds", R"("updated": "2024-05-01T00:00:07Z",)", day + seconds(7)},
        {"no updated", "", kova::SystemTime{}},
        {"unreadable updated", R"("updated": "May 1st",)", kova::SystemTime{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto cache = makeCache(seedPath);
        // Rows share one folder. Without this removal the file seeded by the previous row would be
        // restored as a usable cache, and the new seed would never be read.
        std::remove(cache.directoryCachePath().c_str());
        // The member text brings its own trailing comma, so an empty one still leaves valid JSON:
        // {"servers": [{"id": 1}]}.
        std::string text = "{" + row.updatedMember + R"("servers": [{"id": 1}]})";
        writeSeed(kova::kova_encryptProfile(text));
        log.clear();

        auto restored = cache.restoreCachedDirectory();
        ASSERT_TRUE(restored);
        ASSERT_EQ(restored->servers.size(), 1u);
        EXPECT_EQ(restored->servers[0]->id, 1);
        EXPECT_EQ(kova::readFile(cache.directoryCachePath()), kova::readFile(seedPath));
        EXPECT_EQ(kova::fileModificationTime(cache.directoryCachePath()), row.expected);
        EXPECT_EQ(log, std::vector<std::string>{"Directory: seeded from bundled snapshot"});
        // The age is measured on the virtual clock. A missing or unreadable "updated" gives the
        // epoch, so the expected age is then the whole span since 1970 and the seeded copy counts
        // as very old.
        double expectedAge = duration<double>(queue.nowSystem() - row.expected).count();
        EXPECT_NEAR(cache.directoryCacheAge(), expectedAge, 0.001);
    }
}

TEST_F(DirectoryCacheTest, UsableCacheIsNotReseededAndUnusableSeedChangesNothing) {
    auto cache = makeCache(seedPath);
    // Seed and cache carry different ids, so the restored id tells which of the two was read: 1 is
    // the cache, 2 would be the seed.
    writeSeed(R"({"servers": [{"id": 2}]})");
    cache.saveCachedDirectory(R"({"servers": [{"id": 1}]})");
    EXPECT_EQ(cache.restoreCachedDirectory()->servers.at(0)->id, 1);
    EXPECT_TRUE(log.empty());

    writeSeed(R"({"servers": [7, null]})");  // entries, but none usable
    // Saving does not validate its text. The failed restore that follows must also leave these
    // bytes in place and not overwrite them with the unusable seed.
    cache.saveCachedDirectory("damaged");
    EXPECT_FALSE(cache.restoreCachedDirectory());
    EXPECT_EQ(kova::readFile(cache.directoryCachePath()), "damaged");

    auto noSeed = makeCache(std::nullopt);
    EXPECT_FALSE(noSeed.restoreCachedDirectory());
}

TEST_F(DirectoryCacheTest, CachesKeepTheTextAsReceivedWithOwnerOnlyMode) {
    auto cache = makeCache(std::nullopt);
    const std::string identity = kova::kova_encryptProfile(R"({"key": "PRIVATE"})");
    cache.saveCachedIdentity(identity);
    cache.saveCachedDirectory(R"({"servers": [{"id": 1}]})");
    for (const auto& path : {cache.identityCachePath(), cache.directoryCachePath()}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type bits and keeps the permissions; 0600 is read and write for
        // the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    EXPECT_EQ(cache.identityCachePath(), dir.file("KOVA/identity.kven"));
    // The file holds the encrypted text exactly as received; decryption happens on restore.
    EXPECT_EQ(kova::readFile(cache.identityCachePath()), identity);
    EXPECT_EQ(cache.restoreCachedIdentity(), (Json{{"key", "PRIVATE"}}));

    cache.clearCachedIdentity();
    cache.clearCachedDirectory();
    EXPECT_FALSE(cache.restoreCachedIdentity());
    // With no file the age is infinite, so a comparison with any finite limit finds the cache too
    // old.
    EXPECT_TRUE(std::isinf(cache.directoryCacheAge()));
}

TEST_F(DirectoryCacheTest, AgeFollowsTheInjectedClock) {
    auto cache = makeCache(std::nullopt);
    cache.saveCachedDirectory(R"({"servers": [{"id": 1}]})");
    double start = cache.directoryCacheAge();
    queue.advanceSeconds(600);
    // Comparing the difference cancels whatever age the file had right after saving.
    EXPECT_NEAR(cache.directoryCacheAge() - start, 600, 0.001);
}

TEST(BundledResource, TheShippedSnapshotIsFoundAndHasServers) {
    auto path = kova::findResource("directory-seed", "json", kova::defaultResourceDirs());
    ASSERT_TRUE(path);
    auto directory = kova::kova_decryptAndParseDict(kova::readFile(*path));
    ASSERT_TRUE(directory);
    EXPECT_FALSE((*directory)["servers"].empty());
    // Seeding dates the cache by this member, so a snapshot without a readable time would be filed
    // under the epoch.
    EXPECT_TRUE(kova::parseDirectoryUpdated((*directory)["updated"].get<std::string>()));
    EXPECT_FALSE(kova::findResource("no-such-resource", "json", kova::defaultResourceDirs()));
}

}  // namespace
