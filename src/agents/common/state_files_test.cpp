#include "agents/common/state_files.hpp"

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel {
namespace state_files_test {

TEST(GetStateFileContents, ReadsTrimmedTextAndAMissingFileAsAbsent) {
    ConcurrencyGroup group("state-files");
    auto environment = test::make_host_folder_environment(group);
    EXPECT_EQ(get_state_file_contents(*environment, "session_id"), std::nullopt);
    environment->write_file(environment->get_state_path() + "/session_id", "  abc-123\n\n");
    EXPECT_EQ(get_state_file_contents(*environment, "session_id"), "abc-123");
    environment->write_file(environment->get_state_path() + "/gitlab_token", "");
    EXPECT_EQ(get_state_file_contents(*environment, "gitlab_token"), "");
}

}  // namespace state_files_test
}  // namespace drovanel
