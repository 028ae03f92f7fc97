#include "agents/common/state_files.hpp"

#include <string>
#include <vector>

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

// What the files hold after a run of writes through one agent's files, as another agent over the
// same environment (a restarted backend) reads it: the last write, whatever was known before.
TEST(AgentFiles, TheFileHoldsTheLastWriteForAnAgentThatComesAfter) {
    struct Case {
        std::string name;
        std::vector<std::string> writes;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"one write", {"s-1"}, "s-1"},
        {"the same again", {"s-1", "s-1"}, "s-1"},
        {"a new id", {"s-1", "s-2"}, "s-2"},
        {"back to an earlier id", {"s-1", "s-2", "s-1"}, "s-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConcurrencyGroup group("agent-files");
        auto environment = test::make_host_folder_environment(group);
        AgentFiles files(*environment);
        EXPECT_EQ(files.read_state("session_id"), std::nullopt);
        for (const std::string& id : c.writes) {
            files.write_state("session_id", id, ".tmp");
            EXPECT_EQ(files.read_state("session_id"), id);
        }
        AgentFiles after_restart(*environment);
        EXPECT_EQ(after_restart.read_state("session_id"), c.expected);
    }
}

}  // namespace state_files_test
}  // namespace drovanel
