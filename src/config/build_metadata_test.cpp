#include "config/build_metadata.hpp"

#include <gtest/gtest.h>

#include "config/version.hpp"

namespace drovanel::build_metadata_test {

TEST(BuildMetadata, SourceTreeBuildIsNotProductionAndCarriesTheVersion) {
    for (bool in_testing : {false, true}) {
        SCOPED_TRACE(in_testing);
        const auto& metadata = get_build_metadata(in_testing);
        EXPECT_FALSE(metadata.is_production);
        EXPECT_EQ(metadata.version, get_version());
        EXPECT_EQ(metadata.git_commit_sha, get_git_commit_sha());
        EXPECT_EQ(&metadata, &get_build_metadata(in_testing));
    }
}

}  // namespace drovanel::build_metadata_test
