#include <gtest/gtest.h>

#include "updates/VersionCompare.h"

using kova::isVersion;

TEST(VersionCompareTest, ComponentsCompareAsLeadingNumbers) {
    struct Row {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Row rows[] = {
        {"2.1.10", "2.1.9", true},  // numbers, not text
        {"2.1.9", "2.1.10", false},
        {"2.1", "2.1.0", false},  // a missing component is 0
        {"2.1.0", "2.1", false},
        {"2.2", "2.1.99", true},
        {"2.1b", "2.1", false},  // "1b" reads as 1
        {"2.1", "2.1b", false},
        {"2.2b", "2.1", true},
        {"2.1.1", "2.1b", true},
        {"b2", "1", false},  // no leading digits: 0
        {"", "0.0", false},
        {"1", "", true},
        {"2..1", "2.0.0", true},     // an empty component is 0
        {"1.0.1", "1.0.0.1", true},  // a release against this build's "<version>.<build>"
        {"1.0.0.1", "1.0.0.1", false},
        {"99999999999999999999999999", "1", true},  // too long for an integer: no overflow
        {"1", "99999999999999999999999999", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.candidate) + " vs " + row.current);
        EXPECT_EQ(isVersion(row.candidate, row.current), row.newer);
    }
}
