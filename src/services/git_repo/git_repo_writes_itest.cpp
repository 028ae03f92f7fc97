#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "core/log/log_writer.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace git_repo_writes_itest_detail {

// A repository "origin" and its clone "local", both with one commit of README.md on main.
struct RepoPair {
    std::filesystem::path origin;
    std::filesystem::path local;

    std::string origin_url() const { return "file://" + origin.string(); }
};

void commit_file(const std::filesystem::path& repo, const std::string& name, const std::string& text) {
    test::write_text(repo / name, text);
    test::git(repo, {"add", "--", name});
    test::git(repo, {"commit", "-q", "-m", "change " + name});
}

std::string head_of(const std::filesystem::path& repo, const std::string& ref = "HEAD") {
    return test::git_line(repo, {"rev-parse", ref});
}

class GitRepoWritesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }

    void SetUp() override { group->enter(); }
    void TearDown() override { group->exit(); }

    RepoPair make_repos(const std::string& name) const {
        RepoPair repos{temp.path() / name / "origin", temp.path() / name / "local"};
        test::init_repo(repos.origin);
        test::git(temp.path(), {"clone", "-q", repos.origin.string(), repos.local.string()});
        test::git(repos.local, {"config", "user.name", "Test User"});
        test::git(repos.local, {"config", "user.email", "test@example.com"});
        return repos;
    }

    test::TempDir temp;
    std::shared_ptr<ConcurrencyGroup> group = std::make_shared<ConcurrencyGroup>("git_repo_writes_itest");
};

}  // namespace git_repo_writes_itest_detail

using git_repo_writes_itest_detail::commit_file;
using git_repo_writes_itest_detail::GitRepoWritesTest;
using git_repo_writes_itest_detail::head_of;
using git_repo_writes_itest_detail::RepoPair;

TEST_F(GitRepoWritesTest, PullOutcomes) {
    const auto diverge = [](const RepoPair& repos) {
        commit_file(repos.origin, "theirs.txt", "theirs\n");
        commit_file(repos.local, "ours.txt", "ours\n");
    };
    const auto conflict = [](const RepoPair& repos) {
        commit_file(repos.origin, "README.md", "theirs\n");
        commit_file(repos.local, "README.md", "ours\n");
    };
    const auto local_change_in_the_way = [](const RepoPair& repos) {
        commit_file(repos.origin, "README.md", "theirs\n");
        test::write_text(repos.local / "README.md", "uncommitted\n");
    };
    struct Row {
        const char* name;
        std::function<void(const RepoPair&)> setup;
        GitPullOptions options;
        GitRepoMergeResult expected;  // raw_output is not compared
        bool is_merge_left_in_progress;
        bool is_at_origin_head;
        // Parts of the raw output, in this order.
        std::vector<std::string> output_in_order = {};
    };
    const std::string fetched = "From file://";
    const std::string conflicted = "CONFLICT (content): Merge conflict in README.md";
    const std::string overwritten =
        "error: Your local changes to the following files would be overwritten by merge:";
    const Row rows[] = {
        {"fast-forward",
         [](const RepoPair& repos) { commit_file(repos.origin, "README.md", "new\n"); },
         {},
         {.is_merged = true},
         false,
         true},
        {"already up to date",
         [](const RepoPair&) {},
         {.is_fast_forward_only = true},
         {.is_merged = true, .was_up_to_date = true},
         false,
         true},
        {"conflict left in progress", conflict, {}, {.is_merged = false}, true, false, {fetched, conflicted}},
        {"conflict aborted",
         conflict,
         {.should_abort_on_conflict = true},
         {.is_merged = false, .is_aborted = true},
         false,
         false,
         // The merge's output, an empty line, then what the abort said.
         {fetched, conflicted, "\n\n"}},
        {"fast-forward-only refusal",
         diverge,
         {.is_fast_forward_only = true},
         {.is_merged = false},
         false,
         false},
        {"plain pull refused by the user's merge.ff=only",
         [&](const RepoPair& repos) {
             diverge(repos);
             test::git(repos.local, {"config", "merge.ff", "only"});
         },
         {},
         {.is_merged = false},
         false,
         false},
        {"local changes would be overwritten",
         local_change_in_the_way,
         {},
         {.is_merged = false, .is_stopped_by_uncommitted_changes = true},
         false,
         false,
         {fetched, overwritten}},
        {"local changes would be overwritten, fast-forward only and abort",
         local_change_in_the_way,
         {.should_abort_on_conflict = true, .is_fast_forward_only = true},
         {.is_merged = false, .is_stopped_by_uncommitted_changes = true},
         false,
         false},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RepoPair repos = make_repos("pull" + std::to_string(index++));
        row.setup(repos);
        const std::string local_head = head_of(repos.local);
        const LocalWritableGitRepo handle(repos.local, *group);

        GitRepoMergeResult result = handle.pull_from_remote(repos.origin_url(), "main", row.options);
        const std::string raw_output = result.raw_output;
        result.raw_output.clear();
        EXPECT_EQ(result, row.expected) << raw_output;
        EXPECT_EQ(handle.is_merge_in_progress(), row.is_merge_left_in_progress);
        if (row.is_at_origin_head) {
            EXPECT_EQ(head_of(repos.local), head_of(repos.origin));
        } else {
            EXPECT_EQ(head_of(repos.local), local_head);
        }
        std::size_t at = 0;
        for (const std::string& part : row.output_in_order) {
            at = raw_output.find(part, at);
            if (at == std::string::npos) {
                ADD_FAILURE() << "no \"" << part << "\" in order in:\n" << raw_output;
                break;
            }
        }
    }
}

TEST_F(GitRepoWritesTest, PullsThatFailForAnotherReasonRaise) {
    const RepoPair repos = make_repos("repos");
    const LocalWritableGitRepo handle(repos.local, *group);
    struct Row {
        const char* name;
        std::string remote;
        std::string branch;
        GitPullOptions options;
        const char* stderr_part;
    };
    const Row rows[] = {
        {"unknown remote branch, fast-forward only",
         repos.origin_url(),
         "nope",
         {.is_fast_forward_only = true},
         "couldn't find remote ref"},
        {"unknown remote branch", repos.origin_url(), "nope", {}, "couldn't find remote ref"},
        {"unreachable remote",
         "file://" + (temp.path() / "missing").string(),
         "main",
         {},
         "does not appear to be a git repository"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            handle.pull_from_remote(row.remote, row.branch, row.options);
            ADD_FAILURE() << "the pull did not raise";
        } catch (const GitRepoError& error) {
            EXPECT_NE(error.stderr().value_or("").find(row.stderr_part), std::string::npos) << error.what();
            EXPECT_EQ(error.branch_name(), "main");
        }
        EXPECT_FALSE(handle.is_merge_in_progress());
    }
}

TEST_F(GitRepoWritesTest, PullOntoAnotherBranchIsRefusedBeforeGitRuns) {
    const RepoPair repos = make_repos("repos");
    commit_file(repos.origin, "README.md", "new\n");
    const LocalWritableGitRepo handle(repos.local, *group);
    const std::string local_head = head_of(repos.local);

    try {
        handle.pull_from_remote(repos.origin_url(), "main", {.assert_local_branch_equals_to = "task-branch"});
        ADD_FAILURE() << "the pull did not raise";
    } catch (const GitRepoError& error) {
        EXPECT_NE(std::string(error.what()).find("task-branch"), std::string::npos) << error.what();
        EXPECT_EQ(error.branch_name(), "main");
        EXPECT_EQ(error.exit_code(), std::nullopt);
    }
    EXPECT_EQ(head_of(repos.local), local_head);
    EXPECT_FALSE(std::filesystem::exists(repos.local / ".git" / "FETCH_HEAD"));

    const GitRepoMergeResult result =
        handle.pull_from_remote(repos.origin_url(), "main", {.assert_local_branch_equals_to = "main"});
    EXPECT_TRUE(result.is_merged);
    EXPECT_EQ(head_of(repos.local), head_of(repos.origin));
}

TEST_F(GitRepoWritesTest, MergeFromRefNeverRaisesForAFailedMerge) {
    const RepoPair repos = make_repos("repos");
    const LocalWritableGitRepo handle(repos.local, *group);
    handle.create_branch("feature");
    handle.git_checkout_branch("feature");
    commit_file(repos.local, "feature.txt", "feature\n");
    handle.git_checkout_branch("main");
    commit_file(repos.local, "main.txt", "main\n");

    const GitRepoMergeResult merged = handle.merge_from_ref("feature", "Take the feature");
    EXPECT_TRUE(merged.is_merged);
    EXPECT_EQ(merged.description(), "merge successful");
    EXPECT_EQ(test::git_line(repos.local, {"log", "-1", "--format=%s"}), "Take the feature");

    const GitRepoMergeResult again = handle.merge_from_ref("feature");
    EXPECT_EQ(again.description(), "already up to date") << again.raw_output;

    const GitRepoMergeResult unknown = handle.merge_from_ref("no-such-ref");
    EXPECT_FALSE(unknown.is_merged);
    EXPECT_NE(unknown.raw_output.find("no-such-ref"), std::string::npos) << unknown.raw_output;

    // git reports a conflict on standard output.
    handle.create_branch("clash", "feature");
    handle.git_checkout_branch("clash");
    commit_file(repos.local, "main.txt", "clash\n");
    handle.git_checkout_branch("main");
    const GitRepoMergeResult conflicted = handle.merge_from_ref("clash");
    EXPECT_FALSE(conflicted.is_merged);
    EXPECT_NE(conflicted.raw_output.find("CONFLICT (add/add): Merge conflict in main.txt"), std::string::npos)
        << conflicted.raw_output;
}

TEST_F(GitRepoWritesTest, FetchesIntoLocalBranches) {
    const RepoPair repos = make_repos("repos");
    commit_file(repos.origin, "README.md", "new\n");
    const LocalWritableGitRepo handle(repos.local, *group);

    EXPECT_TRUE(
        handle.maybe_fetch_remote_branch_into_local("dry", repos.origin_url(), "main", {.dry_run = true}));
    EXPECT_FALSE(handle.is_branch_ref("dry"));
    EXPECT_TRUE(handle.maybe_fetch_remote_branch_into_local("copy", repos.origin_url(), "main"));
    EXPECT_EQ(handle.get_branch_head_commit_hash("copy"), head_of(repos.origin));

    // A non-fast-forward update is git's expected refusal (exit code 1) until forced.
    test::git(repos.origin, {"commit", "-q", "--amend", "-m", "rewritten"});
    EXPECT_FALSE(handle.maybe_fetch_remote_branch_into_local("copy", repos.origin_url(), "main"));
    EXPECT_TRUE(
        handle.maybe_fetch_remote_branch_into_local("copy", repos.origin_url(), "main", {.force = true}));
    EXPECT_EQ(handle.get_branch_head_commit_hash("copy"), head_of(repos.origin));

    // Anything else raises: an unknown remote branch exits with 128.
    try {
        handle.maybe_fetch_remote_branch_into_local("other", repos.origin_url(), "nope");
        ADD_FAILURE() << "the fetch did not raise";
    } catch (const GitRepoError& error) {
        EXPECT_EQ(error.exit_code(), 128);
    }

    commit_file(repos.origin, "more.txt", "more\n");
    test::git(repos.origin, {"branch", "published"});
    EXPECT_TRUE(handle.ensure_local_branch_has_remote_branch_ref(repos.origin_url(), "main"));
    EXPECT_NE(handle.get_branch_head_commit_hash("main"), head_of(repos.origin));
    EXPECT_TRUE(handle.ensure_local_branch_has_remote_branch_ref(repos.origin_url(), "published"));
    EXPECT_EQ(handle.get_branch_head_commit_hash("published"), head_of(repos.origin));
}

TEST_F(GitRepoWritesTest, StashRoundTripPopsTheExactMessage) {
    const RepoPair repos = make_repos("repos");
    const LocalWritableGitRepo handle(repos.local, *group);
    EXPECT_FALSE(handle.create_git_stash("nothing"));

    test::write_text(repos.local / "README.md", "work of task-1\n");
    EXPECT_TRUE(handle.create_git_stash("task-1"));
    test::write_text(repos.local / "README.md", "work of task-12\n");
    EXPECT_TRUE(handle.create_git_stash("task-12"));
    EXPECT_EQ(test::read_file(repos.local / "README.md"), "hello\n");

    handle.restore_git_stash("task-1");
    EXPECT_EQ(test::read_file(repos.local / "README.md"), "work of task-1\n");
    EXPECT_NE(test::git(repos.local, {"stash", "list"}).find("task-12"), std::string::npos);

    try {
        handle.restore_git_stash("task-2");
        ADD_FAILURE() << "the restore did not raise";
    } catch (const GitRepoError& error) {
        EXPECT_EQ(error.operation(), "stash_pop");
        EXPECT_EQ(error.base_message(), "Could not find stash with message 'task-2'");
        EXPECT_NE(error.stderr().value_or("").find("Available stashes:\nstash@{0}"), std::string::npos);
    }
    handle.reset_working_directory();
    handle.restore_git_stash("task-12");
    EXPECT_EQ(test::read_file(repos.local / "README.md"), "work of task-12\n");
    try {
        handle.restore_git_stash("task-12");
        ADD_FAILURE() << "the restore did not raise";
    } catch (const GitRepoError& error) {
        EXPECT_EQ(error.base_message(), "No stashes found: cannot restore stash with message 'task-12'");
        EXPECT_EQ(error.stderr(), "No stashes exist");
        EXPECT_EQ(error.exit_code(), std::nullopt);
    }
}

TEST_F(GitRepoWritesTest, BranchesTagsAndReset) {
    const RepoPair repos = make_repos("repos");
    const LocalWritableGitRepo handle(repos.local, *group);
    const std::string first = head_of(repos.local);
    commit_file(repos.local, "second.txt", "second\n");

    handle.create_branch("at-head");
    handle.create_branch("at-first", first);
    EXPECT_EQ(handle.get_branch_head_commit_hash("at-head"), head_of(repos.local));
    EXPECT_EQ(handle.get_branch_head_commit_hash("at-first"), first);
    try {
        handle.create_branch("at-head");
        ADD_FAILURE() << "the branch was made twice";
    } catch (const GitRepoError& error) {
        EXPECT_NE(error.stderr().value_or("").find("already exists"), std::string::npos);
    }
    handle.git_checkout_branch("at-first");
    EXPECT_EQ(handle.get_current_git_branch(), "at-first");

    test::git(repos.local, {"tag", "v1"});
    EXPECT_TRUE(handle.delete_tag("v1"));
    EXPECT_FALSE(handle.delete_tag("v1"));

    test::write_text(repos.local / ".gitignore", "*.log\n");
    test::write_text(repos.local / "README.md", "changed\n");
    test::write_text(repos.local / "new folder" / "new.txt", "new\n");
    test::write_text(repos.local / "kept.log", "ignored\n");
    test::git(repos.local, {"add", "README.md"});
    handle.reset_working_directory();
    EXPECT_EQ(test::read_file(repos.local / "README.md"), "hello\n");
    EXPECT_FALSE(std::filesystem::exists(repos.local / "new folder"));
    EXPECT_FALSE(std::filesystem::exists(repos.local / ".gitignore"));
    // Ignored files stay.
    EXPECT_TRUE(std::filesystem::exists(repos.local / "kept.log"));
}

// A name that is no branch but a path in the work tree must not reach git as a path: git would
// restore the path from the index and drop its uncommitted changes.
TEST_F(GitRepoWritesTest, CheckoutOfANameThatIsOnlyAPathFailsAndKeepsTheWork) {
    const RepoPair repos = make_repos("repos");
    commit_file(repos.local, "docs/guide.txt", "committed\n");
    const LocalWritableGitRepo handle(repos.local, *group);
    struct Row {
        std::string name;
        std::filesystem::path changed;
    };
    for (const Row& row : std::vector<Row>{{"README.md", "README.md"}, {"docs", "docs/guide.txt"}}) {
        SCOPED_TRACE(row.name);
        test::write_text(repos.local / row.changed, "uncommitted work\n");
        EXPECT_THROW(handle.git_checkout_branch(row.name), GitRepoError);
        EXPECT_EQ(test::read_file(repos.local / row.changed), "uncommitted work\n");
        EXPECT_EQ(handle.get_current_git_branch(), "main");
    }
}

TEST_F(GitRepoWritesTest, PushesFromEveryHandleAndRefusesBadRefsBeforeGitRuns) {
    const RepoPair repos = make_repos("repos");
    const auto bare = temp.path() / "bare.git";
    test::git(temp.path(), {"init", "-q", "--bare", bare.string()});
    const LocalReadOnlyGitRepo read_handle(repos.local, *group);
    const LocalWritableGitRepo write_handle(repos.local, *group);

    for (const auto& [local_ref, remote_ref] : std::vector<std::pair<std::string, std::string>>{
             {"+main", "task"}, {"main", "task:other"}, {"main", "   "}}) {
        SCOPED_TRACE(local_ref + " -> " + remote_ref);
        EXPECT_THROW(read_handle.push_ref_to_remote(bare.string(), local_ref, remote_ref), AssertionError);
        EXPECT_THROW(write_handle.push_ref_to_remote(bare.string(), local_ref, remote_ref, true),
                     AssertionError);
    }
    EXPECT_EQ(test::git(bare, {"for-each-ref"}), "");

    read_handle.push_ref_to_remote(bare.string(), "main", "refs/heads/task");
    EXPECT_EQ(head_of(bare, "task"), head_of(repos.local));
    test::git(repos.local, {"commit", "-q", "--amend", "-m", "rewritten"});
    EXPECT_THROW(write_handle.push_ref_to_remote(bare.string(), "main", "refs/heads/task"), GitRepoError);
    write_handle.push_ref_to_remote(bare.string(), "main", "refs/heads/task", true);
    EXPECT_EQ(head_of(bare, "task"), head_of(repos.local));
}

// A token in a remote's URL reaches no log record at any level (the file log keeps them all), no
// thread name and no error text, whether the push, fetch or pull succeeds or fails.
TEST_F(GitRepoWritesTest, ATokenInARemoteUrlReachesNoLogErrorTextOrThreadName) {
    const RepoPair repos = make_repos("repos");
    const auto bare = temp.path() / "bare.git";
    test::git(temp.path(), {"init", "-q", "--bare", bare.string()});
    const std::string token = "glpat-Sweep0Token0Secret";
    const std::string remote = "https://oauth2:" + token + "@git.example.invalid/mirror.git";
    // git reaches the bare repository through the URL as given, without a network.
    test::git(repos.local, {"config", "url." + bare.string() + ".insteadOf", remote});
    const auto log_file = temp.path() / "logs" / "server" / "logs.jsonl";
    std::vector<std::string> texts;
    {
        auto writer = std::make_shared<log::LogWriter>(log_file, std::nullopt);
        const log::SinkId sink = log::add_sink(writer, log::kTrace.no);
        test::LogCapture capture;
        const LocalWritableGitRepo handle(repos.local, *group);
        handle.push_ref_to_remote(remote, "main", "refs/heads/task");
        handle.fetch_remote_branch_into_local("copy", remote, "task");
        handle.pull_from_remote(remote, "task");
        test::git(repos.local, {"commit", "-q", "--amend", "-m", "rewritten"});
        const std::vector<std::pair<std::string, std::function<void()>>> failing{
            {"push refused", [&] { handle.push_ref_to_remote(remote, "main", "refs/heads/task"); }},
            {"fetch of a missing branch",
             [&] { handle.fetch_remote_branch_into_local("x", remote, "missing"); }},
            {"pull of a missing branch", [&] { handle.pull_from_remote(remote, "missing"); }},
        };
        for (const auto& [name, call] : failing) {
            const std::exception_ptr failure = test::failure_of(call);
            EXPECT_NE(failure, nullptr) << name;
            if (failure) texts.push_back(name + ": " + format_exception(failure));
        }
        log::remove_sink(sink);
        for (const log::Record& record : capture.records()) {
            texts.push_back("thread name: " + record.thread_name);
        }
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
            return text.starts_with("thread name: RunningProcess: git push");
        })) << "the runner threads logged";
    }
    texts.push_back("log file: " + test::read_file(log_file));
    EXPECT_NE(texts.back().find("git.example.invalid"), std::string::npos) << "the remote was logged";
    for (const std::string& text : texts) EXPECT_EQ(text.find(token), std::string::npos) << text;
}

TEST_F(GitRepoWritesTest, ArgumentsThatLookLikeOptionsAreRefusedBeforeGitRuns) {
    const RepoPair repos = make_repos("repos");
    const LocalWritableGitRepo handle(repos.local, *group);
    // Were it passed on, git would run this as the fetch's or pull's upload program.
    const auto marker = temp.path() / "ran";
    const std::string hostile = "--upload-pack=touch " + marker.string() + ";";
    const std::string local_head = head_of(repos.local);

    const std::vector<std::pair<std::string, std::function<void()>>> calls{
        {"fetch remote", [&] { handle.fetch_remote_branch_into_local("copy", hostile, "main"); }},
        {"maybe fetch remote", [&] { handle.maybe_fetch_remote_branch_into_local("copy", hostile, "main"); }},
        {"pull remote", [&] { handle.pull_from_remote(hostile, "main"); }},
        {"push remote", [&] { handle.push_ref_to_remote(hostile, "main", "refs/heads/task"); }},
        {"merge ref", [&] { handle.merge_from_ref("--abort"); }},
        {"checkout", [&] { handle.git_checkout_branch("--orphan=x"); }},
        {"branch", [&] { handle.create_branch("-D", "main"); }},
        {"branch start point", [&] { handle.create_branch("copy", "--track"); }},
        {"tag", [&] { handle.delete_tag("--list"); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_THROW(call(), AssertionError);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(head_of(repos.local), local_head);
    EXPECT_EQ(test::git(repos.local, {"branch", "--format=%(refname:short)"}), "main\n");
}

TEST_F(GitRepoWritesTest, NewRepositoryStagesAndCommits) {
    const auto missing = temp.path() / "missing";
    const auto existing = temp.path() / "existing";
    test::init_repo(existing, false);
    struct Row {
        const char* name;
        std::filesystem::path folder;
        std::string message;
        std::optional<std::string> repo_url;
    };
    const Row rows[] = {
        {"already a repository", existing, "Directory is already a git repository: " + existing.string(),
         "file://" + existing.string()},
        {"no folder", missing, "Directory does not exist: " + missing.string(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            LocalWritableGitRepo::from_new_repository(row.folder, *group, "a@example.com", "A");
            ADD_FAILURE() << "no failure";
        } catch (const GitRepoError& error) {
            EXPECT_EQ(error.base_message(), row.message);
            EXPECT_EQ(error.operation(), "init");
            EXPECT_EQ(error.repo_url(), row.repo_url);
            EXPECT_EQ(error.exit_code(), std::nullopt);
            EXPECT_EQ(error.stderr(), "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    // The existing repository got no identity from the refused call.
    EXPECT_EQ(test::git(existing, {"config", "--local", "--get-regexp", "^user\\."}),
              "user.name Test User\n"
              "user.email test@example.com\n");

    const auto anonymous = temp.path() / "anonymous";
    std::filesystem::create_directories(anonymous);
    LocalWritableGitRepo::from_new_repository(anonymous, *group, "a@example.com");
    EXPECT_TRUE(std::filesystem::exists(anonymous / ".git"));
    EXPECT_FALSE(test::git(anonymous, {"config", "--local", "--list"}).find("user.") != std::string::npos);

    const auto fresh = temp.path() / "fresh";
    std::filesystem::create_directories(fresh);
    const LocalWritableGitRepo repo =
        LocalWritableGitRepo::from_new_repository(fresh, *group, "a@example.com", "A Person");
    test::write_text(fresh / "one.txt", "one\n");
    test::write_text(fresh / "sub" / "two.txt", "two\n");
    repo.stage_all_files();
    EXPECT_EQ(repo.list_staged(), (std::vector<std::string>{"one.txt", "sub/two.txt"}));
    const std::string first = repo.create_commit("First");
    EXPECT_EQ(first, head_of(fresh));
    EXPECT_EQ(test::git_line(fresh, {"log", "-1", "--format=%an <%ae> %s"}),
              "A Person <a@example.com> First");
    EXPECT_THROW(repo.create_commit("Nothing"), GitRepoError);
    const std::string empty = repo.create_commit("Empty", true);
    EXPECT_NE(empty, first);
    EXPECT_EQ(head_of(fresh, "HEAD~1"), first);
}

}  // namespace drovanel
