/*
 * Checks that a keep-awake request made where no system bus exists leaves nothing held, logs
 * exactly one line and may be ended twice.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/SystemLog.h"
#include "daemon/LogindKeepAwake.h"

namespace kova::daemon {
namespace {

bool systemBusPresent() {
    struct stat st {};
    return ::stat("/run/dbus/system_bus_socket", &st) == 0;
}

TEST(LogindKeepAwake, WithoutLogindHostingGoesOnWithOneLine) {
    if (systemBusPresent()) GTEST_SKIP() << "a system bus runs here; this checks its absence";
    RecordingLog log;
    LogindKeepAwake awake(log);
    awake.begin("Hosting a personal VPN server");
    EXPECT_FALSE(awake.held());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0].rfind("net.kova.server: no idle-sleep inhibitor (logind unavailable", 0),
        0u);
    // The second end() covers a repeated release after a begin() that obtained nothing.
    awake.end();
    awake.end();
}

}  // namespace
}  // namespace kova::daemon
