#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/git/git_helpers.hpp"
#include "core/git/local_git_repo.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace {

using test::git;
using test::git_line;
using test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Whether git succeeds with these arguments in `repo`.
bool git_succeeds(const std::filesystem::path& repo, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"git", "-C", repo.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_blocking(command, {.is_checked = false}).returncode == 0;
}

// A local repository that counts the files its helpers write.
class CountingRepo : public LocalGitRepo {
  public:
    using LocalGitRepo::LocalGitRepo;
    void write_file(const std::filesystem::path& relative_path, const std::optional<std::string>& content,
                    const WriteFileOptions& options = {}) const override {
        ++writes;
        LocalGitRepo::write_file(relative_path, content, options);
    }
    mutable int writes = 0;
};

class GitHelpersTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    void SetUp() override {
        test::init_repo(repo_path);
        git(temp.path(), {"init", "-q", "--bare", origin_path.string()});
        git(repo_path, {"remote", "add", "origin", origin_path.string()});
    }

    std::string commit_file(const std::string& name, const std::string& text) {
        write_text(repo_path / name, text);
        git(repo_path, {"add", name});
        git(repo_path, {"commit", "-q", "-m", "change " + name});
        return git_line(repo_path, {"rev-parse", "HEAD"});
    }

    test::TempDir temp;
    std::filesystem::path repo_path = temp.path() / "repo";
    std::filesystem::path origin_path = temp.path() / "origin.git";
    CountingRepo repo{repo_path};
};

TEST_F(GitHelpersTest, BranchQuestionsReadGitsListingsRight) {
    git(repo_path, {"branch", "other"});
    const std::string base = git_line(repo_path, {"rev-parse", "HEAD"});
    commit_file("a.txt", "a\n");
    const struct {
        const char* name;
        bool answer;
        bool expected;
    } rows[] = {
        {"current branch is present (listed with the asterisk)", is_branch_present(repo, "main"), true},
        {"other local branch is present", is_branch_present(repo, "other"), true},
        {"a prefix of a branch is not present", is_branch_present(repo, "oth"), false},
        {"existing branch exists", is_branch_exists(repo, "other"), true},
        {"missing branch does not exist", is_branch_exists(repo, "nope"), false},
        {"main is a child of other", is_branch_child_of_branch(repo, "main", "other"), true},
        {"other is no child of main", is_branch_child_of_branch(repo, "other", "main"), false},
        {"base commit is on other", is_commit_on_branch(repo, base, "other"), true},
        {"head is not on other", is_commit_on_branch(repo, get_head_hash(repo), "other"), false},
        {"head is attached", is_detached_head(repo), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.answer, row.expected);
    }
    EXPECT_EQ(get_branch_name(repo), "main");
    EXPECT_THAT(get_all_branch_names_pointing_to_commit(repo, base), ElementsAre("other"));
    EXPECT_EQ(get_merge_base(repo, "main", "other"), base);
    // A name that reads as an option is a revision there is none of, never `--octopus` over "other".
    EXPECT_THROW(get_merge_base(repo, "--octopus", "other"), RunCommandError);
    EXPECT_EQ(switch_and_create_branch_if_needed(repo, "fresh"), "fresh");
    EXPECT_EQ(switch_and_create_branch_if_needed(repo, "main"), "main");
    set_branch_description(repo, "other", "why it exists");
    EXPECT_EQ(get_branch_description(repo, "other"), "why it exists");
    EXPECT_EQ(get_branch_description(repo, "main"), "");
}

TEST_F(GitHelpersTest, HistoryWalksStopAtTheRootCommit) {
    const std::string root = git_line(repo_path, {"rev-parse", "HEAD"});
    const std::string second = commit_file("a.txt", "a\n");
    const std::string third = commit_file("b.txt", "b\n");
    EXPECT_EQ(get_parent_commit_hash(repo, third), second);
    EXPECT_EQ(get_nth_commit_ago(repo, third, 2), root);
    EXPECT_EQ(get_upto_nth_commit_ago(repo, third, 1), second);
    EXPECT_EQ(get_upto_nth_commit_ago(repo, third, 50), root);
    EXPECT_EQ(get_initial_repo_commit_hash(repo), root);
    EXPECT_EQ(get_commit_count_between_hashes(repo, root, third), 2);
    EXPECT_EQ(get_commit_message(repo, third), "change b.txt");
    EXPECT_EQ(get_tree_hash_for_commit(repo, third), git_line(repo_path, {"rev-parse", third + "^{tree}"}));
}

TEST_F(GitHelpersTest, MainBranchIsFoundAmongTheUsualNamesOrTheGivenDefault) {
    const struct {
        const char* name;
        std::vector<std::string> branches;
        std::optional<std::string> default_branch;
        std::string expected;
    } rows[] = {
        {"only trunk", {"trunk"}, std::nullopt, "trunk"},
        {"given default that exists", {"develop", "master"}, "develop", "develop"},
        {"main before master", {"master", "main"}, std::nullopt, "main"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir folder;
        test::init_repo(folder.path(), true);
        LocalGitRepo other(folder.path());
        for (const auto& branch : row.branches) {
            if (branch != "main") git(folder.path(), {"branch", branch});
        }
        if (std::find(row.branches.begin(), row.branches.end(), "main") == row.branches.end()) {
            git(folder.path(), {"switch", "-q", row.branches.front()});
            git(folder.path(), {"branch", "-D", "main"});
        }
        EXPECT_EQ(get_main_branch_name_for_repo(other, row.default_branch), row.expected);
    }
}

TEST_F(GitHelpersTest, PatchesApplyAndBlankPatchesWriteNothing) {
    write_text(repo_path / "README.md", "hello\nworld\n");
    const std::string diff = get_git_diff(repo);
    ASSERT_THAT(diff, HasSubstr("+world"));
    restore_all_unstaged_changes(repo);
    ASSERT_EQ(get_git_diff(repo), "");

    for (auto* apply :
         {+[](const ComputingEnvironment&e, const std::string&d) { apply_patch_via_git(e, d); },
          +[](const ComputingEnvironment&e, const std::string&d) { apply_patch_without_git(e, d); },
          +[](const ComputingEnvironment&e, const std::string&d) {
              apply_patch_via_git_with_conflict_markers(e, d);
          }}) {
        repo.writes = 0;
        apply(repo, "  \n");
        EXPECT_EQ(repo.writes, 0);
        EXPECT_EQ(get_git_diff(repo), "");
        apply(repo, diff);
        EXPECT_EQ(get_git_diff(repo), diff);
        git(repo_path, {"reset", "-q", "--hard"});
    }
    EXPECT_THROW(apply_patch_via_git(repo, "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-no\n+yes\n"),
                 PatchApplicationError);
    EXPECT_FALSE(std::filesystem::exists(repo_path / "x"));
}

TEST_F(GitHelpersTest, ValuesInShellLinesAreNeverRunAsCommands) {
    const auto marker = temp.path() / "ran";
    const std::string hostile = "origin; touch " + marker.string();
    EXPECT_THROW(fetch_and_get_first_entry_in_fetch_head(repo, hostile, {"main"}), RunCommandError);
    EXPECT_THROW(fetch_and_checkout_hash(repo, "$(touch " + marker.string() + ")", false), RunCommandError);
    EXPECT_THROW(force_checkout_git_hash_immediate_on_branch(repo, "x`touch " + marker.string() + "`", "b"),
                 RunCommandError);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(GitHelpersTest, PushesAndFetchesGoThroughOrigin) {
    git(repo_path, {"push", "-q", "origin", "main"});
    const std::string first = git_line(repo_path, {"rev-parse", "HEAD"});
    EXPECT_EQ(fetch_and_get_first_entry_in_fetch_head(repo, "origin", {"main"}), first);
    const std::string second = commit_file("a.txt", "a\n");
    force_push_commit(repo, second, "main");
    EXPECT_EQ(git_line(origin_path, {"rev-parse", "main"}), second);
    // A branch origin does not have yet is made.
    force_push_commit(repo, first, "pushed");
    EXPECT_EQ(git_line(origin_path, {"rev-parse", "pushed"}), first);

    // A clone that lacks the commit fetches it from origin before pushing it.
    const std::string hidden = commit_file("b.txt", "b\n");
    git(repo_path, {"push", "-q", "origin", hidden + ":refs/hidden/x"});
    git(origin_path, {"config", "uploadpack.allowAnySHA1InWant", "true"});
    test::TempDir clone_folder;
    git(clone_folder.path(), {"clone", "-q", "--no-local", origin_path.string(), "clone"});
    LocalGitRepo clone(clone_folder.path() / "clone");
    ASSERT_FALSE(git_succeeds(clone.base_path(), {"cat-file", "-e", hidden}));
    force_push_commit(clone, hidden, "again");
    EXPECT_EQ(git_line(origin_path, {"rev-parse", "again"}), hidden);
}

TEST_F(GitHelpersTest, ConflictsAndBlobsAreReported) {
    git(repo_path, {"switch", "-q", "-c", "side"});
    commit_file("README.md", "side\n");
    git(repo_path, {"switch", "-q", "main"});
    commit_file("README.md", "main\n");
    run_blocking({"git", "-C", repo_path.string(), "merge", "side"}, {.is_checked = false});
    EXPECT_TRUE(is_repo_conflicted(repo));
    EXPECT_THAT(get_conflicted_pathnames(repo), ElementsAre("README.md"));
    EXPECT_THAT(get_modified_files_with_conflicts(repo), ElementsAre("README.md"));
    EXPECT_THAT(get_conflicted_contents_by_path(repo).at("README.md"), HasSubstr("<<<<<<<"));
    const auto blobs = get_unmerged_and_staged_blob_contents_by_hash(repo);
    ASSERT_EQ(blobs.size(), 3u);  // base, ours, theirs
    std::vector<std::string> texts;
    for (const auto& [hash, content] : blobs) texts.push_back(content);
    EXPECT_THAT(texts, ::testing::UnorderedElementsAre("hello\n", "main\n", "side\n"));

    // Blobs written back by hash land in the object store under the same hash.
    test::TempDir other_folder;
    test::init_repo(other_folder.path());
    LocalGitRepo other(other_folder.path());
    write_blob_content_by_hash(other, blobs);
    for (const auto& [hash, content] : blobs) EXPECT_EQ(get_blob_content_by_hash(other, hash), content);
    EXPECT_THROW(write_blob_content(other, std::string(40, '0'), "x"), std::exception);
}

TEST_F(GitHelpersTest, UntrackedFilesAndTheirDiffs) {
    write_text(repo_path / "new.txt", "new\n");
    EXPECT_THAT(get_untracked_files(repo), ElementsAre("new.txt"));
    EXPECT_THAT(get_untracked_file_diff(repo, "new.txt"), HasSubstr("+new"));
    write_text(repo_path / "empty.txt", "");
    EXPECT_THAT(
        [&] { get_untracked_file_diff(repo, "no-such-file"); },
        ::testing::ThrowsMessage<RunCommandError>(HasSubstr("Unable to diff untracked file no-such-file")));
    git_add(repo, {"new.txt"});
    EXPECT_THAT(get_staged_files(repo), ElementsAre("new.txt"));
    auto [staged, unstaged, combined] = get_staged_unstaged_and_combined_diffs(repo);
    EXPECT_THAT(staged, HasSubstr("+new"));
    EXPECT_EQ(unstaged, "");
    EXPECT_EQ(combined, staged);
    restore_all_staged_files(repo);
    EXPECT_TRUE(get_staged_files(repo).empty());
}

TEST_F(GitHelpersTest, SiblingBranchIsTheNearestOtherBranchInTheLog) {
    commit_file("a.txt", "a\n");
    git(repo_path, {"branch", "sibling"});
    git(repo_path, {"switch", "-q", "-c", "feature"});
    commit_file("b.txt", "b\n");
    const auto siblings = get_most_recent_sibling_branch_of_branch(repo, "feature");
    ASSERT_TRUE(siblings.has_value());
    EXPECT_THAT(*siblings, ::testing::UnorderedElementsAre("main", "sibling"));
    test::TempDir lone_folder;
    test::init_repo(lone_folder.path());
    EXPECT_EQ(get_most_recent_sibling_branch_of_branch(LocalGitRepo(lone_folder.path()), "main"),
              std::nullopt);
}

TEST_F(GitHelpersTest, CommitTimestampsReadBackAsWritten) {
    write_text(repo_path / "a.txt", "a\n");
    const CommitTimestamp when{"2024-01-02T03:04:05+00:00", "2024-01-02T04:05:06+00:00"};
    const std::string hash = make_commit(repo, "dated", false, false, when);
    EXPECT_EQ(get_commit_timestamp(repo, hash), when);
    EXPECT_EQ(convert_git_timestamp_to_datetime(
                  convert_datetime_to_git_timestamp(Timestamp(std::chrono::seconds(5)))),
              Timestamp(std::chrono::seconds(5)));
}

TEST(GitIndexLockTest, WaitHoldsWhileTheLockExistsAndEndsOnceItIsGone) {
    test::TempDir folder;
    const std::filesystem::path lock = folder.path() / ".git" / "index.lock";
    std::filesystem::create_directories(lock.parent_path());
    write_text(lock, "");
    test::LogCapture log;
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        wait_for_git_index_lock_to_be_free(folder.path());
        returned = true;
    });
    // The waiter has found the lock once it says it will try again.
    const bool retried = test::wait_until([&] {
        const std::vector<std::string> messages = log.messages();
        return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
            return message.starts_with("Retrying wait_for_git_index_lock_to_be_free");
        });
    });
    EXPECT_FALSE(returned) << "the wait ended while the lock was held";
    std::filesystem::remove(lock);
    waiter.join();
    EXPECT_TRUE(retried);
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace drovanel
