// The diff of each file edit, with real git: unified diffs made on this machine, and the tracker on
// a container of the test base image (a repository in /code), from its first baseline to a
// container that has stopped.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/diff_tracker.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "test_support/agent_container_test.hpp"

namespace drovanel {
namespace diff_tracker_itest_detail {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

TEST(CreateUnifiedDiff, GitsOwnDiffUnderTheFilesPath) {
    struct Case {
        std::string name;
        std::optional<std::string> old_content;
        std::string new_content;
        std::optional<std::string> expected;  // the whole diff, apart from its index line
        std::vector<std::string> parts;       // or parts of it
    };
    const std::vector<Case> cases{
        {"equal contents", "same\n", "same\n", "", {}},
        {"a new file",
         std::nullopt,
         "alpha\nbeta\n",
         std::nullopt,
         {"diff --git a/code/src/new.txt b/code/src/new.txt\nnew file mode 100644\n",
          "--- /dev/null\n+++ b/code/src/new.txt\n@@ -0,0 +1,2 @@\n+alpha\n+beta\n"}},
        {"an edit of a file that ends in a line feed",
         "one\ntwo\nthree\n",
         "one\nTWO\nthree\n",
         std::nullopt,
         {"diff --git a/code/src/new.txt b/code/src/new.txt\n",
          "--- a/code/src/new.txt\n+++ b/code/src/new.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n"}},
        {"a dropped final line feed",
         "last\n",
         "last",
         std::nullopt,
         {"-last\n+last\n\\ No newline at end of file\n"}},
        {"a binary change",
         std::string("\x00\x01\x02old", 6),
         std::string("\x00\x01\x02new\xff", 7),
         std::nullopt,
         {"diff --git a/code/src/new.txt b/code/src/new.txt\n", "GIT binary patch\n"}},
    };
    ConcurrencyGroup group("create_unified_diff");
    group.run([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto diff = create_unified_diff("/code/src/new.txt", c.old_content, c.new_content, group);
            ASSERT_TRUE(diff.has_value());
            if (c.expected) EXPECT_EQ(*diff, *c.expected);
            for (const auto& part : c.parts) EXPECT_THAT(*diff, HasSubstr(part));
            EXPECT_THAT(*diff, Not(HasSubstr("/tmp/")));
        }
    });
}

class DiffTrackerOnEngine : public test::AgentContainerTest {
  protected:
    DiffTrackerOnEngine() : AgentContainerTest({.is_shared_by_suite = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        commit_base("printf 'one\\ntwo\\nthree\\n' > notes.txt && printf '\\000\\001\\002binary' > logo.bin");
    }
    std::optional<std::string> edit(DiffTracker& tracker, const std::string& path, const std::string& content,
                                    const std::string& tool = "Edit") {
        environment().write_file(path, content);
        return tracker.compute_diff_for_tool(tool, {{"file_path", path}});
    }

    std::vector<AnyMessage> drain() {
        std::vector<AnyMessage> messages;
        while (auto message = output_.get_nowait()) messages.push_back(std::move(*message));
        return messages;
    }

    Queue<AnyMessage> output_;
    TaskID task_id_;
};

TEST_F(DiffTrackerOnEngine, EachEditShowsItsOwnChangeAndOnlyFilesInTheWorkspaceAreDiffed) {
    DiffTracker tracker(environment(), output_, task_id_);
    ASSERT_TRUE(tracker.initial_tree_sha().has_value());
    EXPECT_THAT(*tracker.initial_tree_sha(), MatchesRegex("[0-9a-f]{40}"));

    const auto created = edit(tracker, "/code/new.txt", "alpha\nbeta\n", "Write");
    ASSERT_TRUE(created.has_value());
    EXPECT_THAT(*created, StartsWith("diff --git a/code/new.txt b/code/new.txt\nnew file mode 100644\n"));
    EXPECT_THAT(*created, EndsWith("--- /dev/null\n+++ b/code/new.txt\n@@ -0,0 +1,2 @@\n+alpha\n+beta\n"));

    const auto first_edit = edit(tracker, "/code/notes.txt", "one\nTWO\nthree\n");
    ASSERT_TRUE(first_edit.has_value());
    EXPECT_THAT(
        *first_edit,
        EndsWith("--- a/code/notes.txt\n+++ b/code/notes.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n"));

    const auto second_edit = edit(tracker, "/code/notes.txt", "one\nTWO\nthree\nfour\n", "MultiEdit");
    ASSERT_TRUE(second_edit.has_value());
    EXPECT_THAT(*second_edit, EndsWith("@@ -1,3 +1,4 @@\n one\n TWO\n three\n+four\n"));

    EXPECT_EQ(edit(tracker, "/code/notes.txt", "one\nTWO\nthree\nfour\n", "Write"), "");

    const auto binary = edit(tracker, "/code/logo.bin",
                             std::string("\x00\x01\x02"
                                         "changed\xff",
                                         11));
    ASSERT_TRUE(binary.has_value());
    EXPECT_THAT(*binary, StartsWith("diff --git a/code/logo.bin b/code/logo.bin\n"));
    EXPECT_THAT(*binary, HasSubstr("\nGIT binary patch\n"));

    in_container("mkdir -p /code2 && echo outside > /code2/x && chmod 666 /code2/x", true);
    struct Case {
        std::string name;
        std::string tool;
        json::Json input;
    };
    const std::vector<Case> nothing{
        {"a file outside the workspace", "Edit", {{"file_path", "/etc/hostname"}}},
        {"a folder that only begins like the workspace", "Write", {{"file_path", "/code2/x"}}},
        {"a path that climbs out of the workspace", "Edit", {{"file_path", "/code/../etc/hostname"}}},
        {"a missing file", "Edit", {{"file_path", "/code/missing.txt"}}},
        {"a tool that changes no file", "Read", {{"file_path", "/code/notes.txt"}}},
        {"the shell tool", "Bash", {{"command", "echo hi > /code/notes.txt"}}},
        {"no usable path", "Edit", {{"file_path", 3}}},
    };
    for (const auto& c : nothing) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tracker.compute_diff_for_tool(c.tool, c.input), std::nullopt);
    }
}

TEST_F(DiffTrackerOnEngine, UntrackedWorkIsInTheBaselineTheIndexStaysAndAStoppedContainerOnlyWarns) {
    environment().write_file("/code/draft.txt", "x\ny\n");
    environment().write_file("/code/notes.txt", "one\ntwo\nthree\nlocal\n");
    const std::string index_state = "sha256sum .git/index && stat -c %y .git/index";
    const std::string index_before = in_container(index_state);

    DiffTracker tracker(environment(), output_, task_id_);
    ASSERT_TRUE(tracker.initial_tree_sha().has_value());
    EXPECT_EQ(in_container(index_state), index_before);
    EXPECT_EQ(in_container("ls -A /telvo_addons | grep -c '^git_temp_index_' || true"), "0\n");
    EXPECT_EQ(in_container("git status --porcelain"), " M notes.txt\n?? draft.txt\n");

    const auto untracked = edit(tracker, "/code/draft.txt", "x\nY\n");
    ASSERT_TRUE(untracked.has_value());
    EXPECT_THAT(*untracked,
                EndsWith("--- a/code/draft.txt\n+++ b/code/draft.txt\n@@ -1,2 +1,2 @@\n x\n-y\n+Y\n"));
    const auto unstaged = edit(tracker, "/code/notes.txt", "one\ntwo\nthree\nlocal\nmore\n");
    ASSERT_TRUE(unstaged.has_value());
    EXPECT_THAT(*unstaged, EndsWith(" local\n+more\n"));

    const auto baseline = tracker.initial_tree_sha();
    discard_container();
    run_blocking({"docker", "stop", "-t", "1", container_->container_id()}, {.timeout = Seconds(60)});
    tracker.update_initial_tree_sha();
    EXPECT_EQ(tracker.initial_tree_sha(), baseline);
    const auto messages = drain();
    ASSERT_EQ(messages.size(), 1U);
    const auto* warning = messages[0].get_if<WarningAgentMessage>();
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->message,
              "The environment no longer available. Failed to get new tree hash of repo contents.");
    EXPECT_TRUE(warning->error.has_value());
}

// The baseline is the tree of the work as it is, whichever way it is taken: from the index when the
// status is clean or holds only staged changes, from a copy of it with the work added otherwise.
TEST_F(DiffTrackerOnEngine, TheBaselineIsTheTreeOfTheWorkAsItIs) {
    struct Case {
        std::string name;
        std::string change;
    };
    const std::vector<Case> cases{
        {"clean", "true"},
        {"staged only", "echo staged >> notes.txt && git add notes.txt"},
        {"unstaged", "echo unstaged >> notes.txt"},
        {"untracked", "echo new > new.txt"},
        {"staged, then changed again", "echo a >> notes.txt && git add notes.txt && echo b >> notes.txt"},
    };
    const std::string work_tree =
        "cp .git/index /tmp/expected-index && GIT_INDEX_FILE=/tmp/expected-index git add -A && "
        "GIT_INDEX_FILE=/tmp/expected-index git write-tree && rm /tmp/expected-index";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_container("git reset -q --hard && git clean -qfd && " + c.change);
        const DiffTracker tracker(environment(), output_, task_id_);
        ASSERT_TRUE(tracker.initial_tree_sha().has_value());
        EXPECT_EQ(*tracker.initial_tree_sha() + "\n", in_container(work_tree));
    }
    EXPECT_EQ(in_container("ls -A /telvo_addons | grep -c '^git_temp_index_' || true"), "0\n");
}

// A baseline taken aside (as the agent's process ends) becomes the baseline on the next update and
// only then: forgotten (the turn failed) or already applied, it leaves the update to take the work as
// it is at that moment.
TEST_F(DiffTrackerOnEngine, ABaselineTakenAsideServesOneUpdateUnlessForgotten) {
    DiffTracker tracker(environment(), output_, task_id_);
    const auto baseline_files = [&] {
        return in_container("git ls-tree --name-only " + tracker.initial_tree_sha().value_or("none"));
    };

    in_container("echo 1 > first.txt");
    tracker.take_next_baseline();
    in_container("echo 2 > later.txt");
    tracker.update_initial_tree_sha();
    EXPECT_EQ(baseline_files(), "first.txt\nlogo.bin\nnotes.txt\n") << "the work as it was when taken";

    tracker.update_initial_tree_sha();
    EXPECT_EQ(baseline_files(), "first.txt\nlater.txt\nlogo.bin\nnotes.txt\n") << "it serves one update";

    tracker.take_next_baseline();
    in_container("echo 3 > failed.txt");
    tracker.forget_next_baseline();
    tracker.update_initial_tree_sha();
    EXPECT_EQ(baseline_files(), "failed.txt\nfirst.txt\nlater.txt\nlogo.bin\nnotes.txt\n")
        << "a forgotten one is not applied";
    EXPECT_TRUE(drain().empty());
}

}  // namespace diff_tracker_itest_detail
}  // namespace drovanel
