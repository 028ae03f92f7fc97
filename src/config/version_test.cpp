#include "config/version.hpp"

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"

namespace drovanel::version_test {

TEST(Version, NextVersion) {
    struct Row {
        const char* version;
        VersionComponent index;
        const char* expected;  // nullptr: refused
    };
    using enum VersionComponent;
    const std::vector<Row> rows = {
        {"1.2.3", MAJOR, "2.0.0"},
        {"1.2.3rc1", MAJOR, "2.0.0"},
        {"1.2.3", MINOR, "1.3.0"},
        {"1.2.3.post2", MINOR, "1.3.0"},
        {"1.2.3", PATCH, "1.2.4"},
        {"1.2.3rc1", PRE_RELEASE, "1.2.3rc2"},
        {"1.2.3", PRE_RELEASE, "1.2.3rc1"},
        {"1.2.3b1", PRE_RELEASE, "1.2.3b2"},
        {"1.2.3.post1", PRE_RELEASE, nullptr},
        {"1.2.3rc1", STRIP_PRE_RELEASE, "1.2.3"},
        {"1.2.3.post1", STRIP_PRE_RELEASE, nullptr},
        {"1.2.3", POST_RELEASE, "1.2.3.post1"},
        {"1.2.3post1", POST_RELEASE, "1.2.3.post2"},
        {"1.2.3rc1", POST_RELEASE, nullptr},
        {"1.2.3.dev0", PATCH, "1.2.4"},
        {"not a version", PATCH, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.version) + " bump " + std::to_string(static_cast<int>(row.index)));
        if (row.expected) {
            EXPECT_EQ(next_version(row.version, row.index), row.expected);
        } else {
            EXPECT_THROW((void)next_version(row.version, row.index), ValueError);
        }
    }
}

TEST(Version, ReleaseKinds) {
    struct Row {
        const char* version;
        bool is_pre;
        bool is_dev;
        const char* semver;  // nullptr: refused
    };
    const std::vector<Row> rows = {
        {"0.2.29", false, false, "0.2.29"},      {"0.2.29-dev", true, true, "0.2.29"},
        {"1.2.3rc2", true, false, "1.2.3-rc.2"}, {"1.2.3alpha1", true, false, "1.2.3-a.1"},
        {"1.2.3.dev4", true, true, "1.2.3"},     {"1.2.3.post1", false, false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(is_prerelease(row.version), row.is_pre);
        EXPECT_EQ(is_devrelease(row.version), row.is_dev);
        if (row.semver) {
            EXPECT_EQ(pep_440_to_semver(row.version), row.semver);
        } else {
            EXPECT_THROW((void)pep_440_to_semver(row.version), ValueError);
        }
    }
}

TEST(Version, SourceTreeBuildIsADevelopmentBuild) {
    EXPECT_TRUE(get_version().ends_with("-dev"));
    EXPECT_TRUE(is_dev_build());
}

}  // namespace drovanel::version_test
