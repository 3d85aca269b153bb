// The preferences file as found on disk: read at start-up, its values read back,
// and one change written, as the application does.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/JsonFileUserDefaults.h"
#include "fuzz/FuzzCheck.h"

namespace {

// In memory-backed /dev/shm when there is one: each run writes the file twice.
const std::string& preferencesPath() {
    static const std::string path = [] {
        char shm[] = "/dev/shm/kova-fuzz-XXXXXX";
        char tmp[] = "/tmp/kova-fuzz-XXXXXX";
        const char* made = ::mkdtemp(shm);
        if (!made) made = ::mkdtemp(tmp);
        return std::string(made ? made : "/tmp") + "/preferences.json";
    }();
    return path;
}

bool writePlain(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (size > 0 && ok) {
        const ssize_t n = ::write(fd, data, size);
        ok = n > 0;
        if (ok) {
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = preferencesPath();
    std::remove((path + ".corrupt").c_str());
    if (!writePlain(path, data, size)) return 0;
    kova::JsonFileUserDefaults defaults(path);
    for (const char* key : {"Language", "AutoConnect", "SplitTunnelMode", "CuratedSitesMap",
                            "kova_device_id", "kovaUIMode"}) {
        (void)defaults.boolValue(key);
        (void)defaults.integer(key);
        (void)defaults.doubleValue(key);
        (void)defaults.string(key);
        if (auto value = defaults.object(key)) (void)kova::serializeJson(*value);
    }
    defaults.set("Language", "en");
    // What was written reads back with the change.
    const kova::JsonFileUserDefaults reread(path);
    KOVA_FUZZ_CHECK(reread.string("Language") == "en");
    return 0;
}
