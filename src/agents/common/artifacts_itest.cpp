// The DIFF artifact of a task branch on a container of the test base image (a repository in /code
// with the source branch "main" and the task branch "task"): its three diffs, untracked files
// (one named like an option), and the failures that become warnings.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/artifacts.hpp"
#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "test_support/agent_container_test.hpp"

namespace drovanel {
namespace artifacts_itest_detail {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class DiffArtifactOnEngine : public test::AgentContainerTest {
  protected:
    DiffArtifactOnEngine() : AgentContainerTest({.is_shared_by_suite = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        commit_base("printf 'one\\ntwo\\n' > base.txt");
        in_container("git switch -q -c task");
    }
    std::vector<AnyMessage> build(const std::string& source_branch = "main") {
        return get_file_artifact_messages(ArtifactType::DIFF, environment(), source_branch, task_id_);
    }

    // The artifact the last message announces.
    DiffArtifact announced(const std::vector<AnyMessage>& messages) {
        if (messages.empty()) {
            ADD_FAILURE() << "no messages";
            return {};
        }
        const auto* update = messages.back().get_if<UpdatedArtifactAgentMessage>();
        if (update == nullptr) {
            ADD_FAILURE() << "no announcement last";
            return {};
        }
        EXPECT_EQ(update->artifact.name, "DIFF");
        const auto path = artifact_file_path(update->artifact.url);
        EXPECT_TRUE(path.has_value()) << update->artifact.url;
        const std::string text = environment().read_file(*path);
        EXPECT_THAT(text, StartsWith("{\n  \"object_type\": \"DiffArtifact\",\n"));
        return std::get<DiffArtifact>(model_load_json<ArtifactUnion>(text));
    }

    TaskID task_id_;
};

TEST_F(DiffArtifactOnEngine, ThreeDiffsOfTheTaskBranchUntrackedFilesIncluded) {
    const auto clean = build();
    ASSERT_EQ(clean.size(), 1U);
    EXPECT_EQ(announced(clean), DiffArtifact{});

    environment().write_file("/code/new.txt", "fresh\n");
    environment().write_file("/code/--output=x", "not an option\n");
    const DiffArtifact untracked = announced(build());
    EXPECT_EQ(untracked.committed_diff, "");
    for (const auto* diff : {&untracked.uncommitted_diff, &untracked.complete_diff}) {
        EXPECT_THAT(*diff, HasSubstr("--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+fresh"));
        EXPECT_THAT(*diff, HasSubstr("--- /dev/null\n+++ b/--output=x\n@@ -0,0 +1 @@\n+not an option"));
    }
    EXPECT_EQ(in_container("ls -A /code"), "--output=x\n.git\nbase.txt\nnew.txt\n");

    in_container(
        "rm -- '/code/--output=x' && printf 'one\\nTWO\\n' > base.txt && git add base.txt && "
        "git -c user.name=Test -c user.email=test@example.invalid commit -qm edit && printf "
        "'one\\nTWO\\nthree\\n' > "
        "base.txt");
    const DiffArtifact committed = announced(build());
    EXPECT_THAT(committed.committed_diff, HasSubstr("-two\n+TWO"));
    EXPECT_THAT(committed.committed_diff, Not(HasSubstr("three")));
    EXPECT_THAT(committed.uncommitted_diff, HasSubstr(" TWO\n+three"));
    EXPECT_THAT(committed.uncommitted_diff, Not(HasSubstr("-two")));
    EXPECT_THAT(committed.complete_diff, HasSubstr("-two\n+TWO\n+three"));
    EXPECT_THAT(committed.complete_diff, HasSubstr("+++ b/new.txt"));
}

TEST_F(DiffArtifactOnEngine, FailuresAndStandardErrorArriveAsWarnings) {
    // An untracked file git may not read: the new-file diff fails, xargs says so with 123, and the
    // artifact still comes, after one warning per diff that read it.
    in_container("echo hidden > /code/locked.txt && chmod 000 /code/locked.txt", true);
    const auto with_stderr = build();
    ASSERT_EQ(with_stderr.size(), 3U);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* warning = with_stderr[i].get_if<WarningAgentMessage>();
        ASSERT_NE(warning, nullptr);
        EXPECT_THAT(warning->message, StartsWith("Received stderr "));
        EXPECT_THAT(warning->message, HasSubstr("locked.txt"));
        EXPECT_THAT(warning->message, HasSubstr(" from git command ['bash', '-c', "));
        EXPECT_FALSE(warning->error.has_value());
    }
    EXPECT_EQ(announced(with_stderr).committed_diff, "");
    in_container("rm -f /code/locked.txt", true);

    for (const std::string source_branch : {"deleted", "--independent"}) {
        SCOPED_TRACE(source_branch);
        const auto messages = build(source_branch);
        ASSERT_EQ(messages.size(), 1U);
        const auto* warning = messages[0].get_if<WarningAgentMessage>();
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->message, "Failed to create file artifact DIFF");
        ASSERT_TRUE(warning->error.has_value());
        EXPECT_THAT(warning->error->args.at(0).value().dump(), HasSubstr("merge-base"));
    }

    discard_container();
    run_blocking({"docker", "stop", "-t", "1", container_->container_id()}, {.timeout = Seconds(60)});
    const auto gone = build();
    ASSERT_EQ(gone.size(), 1U);
    const auto* warning = gone[0].get_if<WarningAgentMessage>();
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->message,
              "Failed to fetch file artifact DIFF because the environment is no longer available.");
    EXPECT_TRUE(warning->error.has_value());
}

}  // namespace artifacts_itest_detail
}  // namespace drovanel
