#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "core/errors/platform_errors.hpp"
#include "core/ids/object_ids.hpp"
#include "database/models/records.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/git_repo/git_command.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
using namespace std::chrono_literals;
namespace git_repo_service_itest_detail {

class GitRepoServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }

    void SetUp() override { group->enter(); }
    void TearDown() override { group->exit(); }

    GitRepoProject project_at(const std::filesystem::path& repo) const {
        return {.object_id = ProjectID(), .user_git_repo_url = "file://" + repo.string()};
    }

    test::TempDir temp;
    std::shared_ptr<ConcurrencyGroup> group = std::make_shared<ConcurrencyGroup>("git_repo_service_itest");
    DefaultGitRepoService service{group};
};

}  // namespace git_repo_service_itest_detail

using git_repo_service_itest_detail::GitRepoServiceTest;

TEST_F(GitRepoServiceTest, StatusOfARealWorkTree) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    test::write_text(repo / "tracked one.txt", "a\n");
    test::write_text(repo / "gone.txt", "b\n");
    test::git(repo, {"add", "."});
    test::git(repo, {"commit", "-q", "-m", "more"});
    test::write_text(repo / "tracked one.txt", "changed\n");  // " M"
    std::filesystem::remove(repo / "gone.txt");               // " D"
    test::write_text(repo / "\"quoted\" name", "c\n");        // "A "
    test::git(repo, {"add", "\"quoted\" name"});
    test::write_text(repo / "line\nfeed", "d\n");                    // "??"
    test::write_text(repo / "caf\xc3\xa9 \xe2\x98\x95.txt", "e\n");  // "??"
    test::write_text(repo / ".gitignore", "*.log\n");                // "??"
    test::write_text(repo / "ignored.log", "f\n");                   // not counted

    const GitRepoStatus status = service.open_local_user_git_repo_for_read(
        project_at(repo), [](ReadOnlyGitRepo& handle) { return handle.get_current_status(); });
    EXPECT_EQ(status, (GitRepoStatus{.files = {.unstaged = 2, .staged = 1, .untracked = 3, .deleted = 1}}));

    service.open_local_user_git_repo_for_read(project_at(repo), [&](ReadOnlyGitRepo& handle) {
        EXPECT_EQ(handle.get_current_status(true), status);
        EXPECT_EQ(handle.get_num_uncommitted_changes(), 6);
        EXPECT_EQ(handle.list_staged(), std::vector<std::string>{"\"quoted\" name"});
        EXPECT_EQ(handle.list_unstaged(), (std::vector<std::string>{"gone.txt", "tracked one.txt"}));
        EXPECT_EQ(handle.list_unstaged("D"), std::vector<std::string>{"gone.txt"});
        auto untracked = handle.list_untracked_files();
        std::sort(untracked.begin(), untracked.end());
        EXPECT_EQ(untracked, (std::vector<std::string>{".gitignore", "caf\xc3\xa9 \xe2\x98\x95.txt",
                                                       "ignored.log", "line\nfeed"}));
    });
}

TEST_F(GitRepoServiceTest, StagedAndUnstagedNamesComeBackByteForByte) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    // In git's order; git quotes the last two and a line reader drops the first one's blank.
    const std::vector<std::string> names = {" lead.txt", "caf\xc3\xa9.txt", "line\nfeed"};
    for (const auto& name : names) test::write_text(repo / name, "a\n");
    test::git(repo, {"add", "."});
    test::git(repo, {"commit", "-q", "-m", "names"});
    for (const auto& name : names) test::write_text(repo / name, "b\n");

    service.open_local_user_git_repo_for_write(project_at(repo), [&](WritableGitRepo& handle) {
        EXPECT_EQ(handle.list_unstaged(), names);
        EXPECT_EQ(handle.list_staged(), std::vector<std::string>{});
        handle.run_git({"add", "-A"});
        EXPECT_EQ(handle.list_staged(), names);
        EXPECT_EQ(handle.list_unstaged(), std::vector<std::string>{});
    });
}

TEST_F(GitRepoServiceTest, ReadsOfBranchesCommitsFilesAndFolders) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    test::write_text(repo / "src" / "app" / "main.cpp", "int main() {}\n");
    test::write_text(repo / "docs" / "Guide.md", "guide\n");
    test::git(repo, {"add", "."});
    test::git(repo, {"commit", "-q", "-m", "tree"});
    test::write_text(repo / "notes.txt", "untracked\n");
    const std::string head = test::git_line(repo, {"rev-parse", "HEAD"});

    service.open_local_user_git_repo_for_write(project_at(repo), [&](WritableGitRepo& handle) {
        EXPECT_EQ(handle.get_repo_path(), repo);
        EXPECT_EQ(handle.get_repo_url(), "file://" + repo.string());
        EXPECT_FALSE(handle.is_bare_repo());
        EXPECT_EQ(handle.get_current_commit_hash(), head);
        EXPECT_EQ(handle.get_branch_head_commit_hash("main"), head);
        EXPECT_EQ(handle.get_current_git_branch(), "main");
        EXPECT_EQ(handle.get_absolute_reference_to_current_location(),
                  (AbsoluteGitReference{
                      .repo_url = "file://" + repo.string(), .branch = "main", .commit_hash = head}));
        EXPECT_TRUE(handle.is_branch_ref("main"));
        EXPECT_FALSE(handle.is_branch_ref("nope"));
        EXPECT_EQ(handle.list_matching_folders("SRC"), (std::vector<std::string>{"src/", "src/app/"}));
        EXPECT_EQ(handle.list_matching_folders(), (std::vector<std::string>{"docs/", "src/", "src/app/"}));
        EXPECT_EQ(handle.list_matching_files("guide"), std::vector<std::string>{"docs/Guide.md"});
        EXPECT_EQ(handle.list_matching_files().size(), 4U);
        EXPECT_EQ(handle.read_file("docs/Guide.md"), "guide\n");
        EXPECT_EQ(handle.read_file("missing.txt"), std::nullopt);
        EXPECT_EQ(handle.read_file("docs"), std::nullopt);
        EXPECT_EQ(handle.run_git({"rev-parse", "HEAD"}), head + "\n");

        const auto missing_branch = test::failure_of([&] { handle.get_branch_head_commit_hash("nope"); });
        const auto* error = exception_cast<GitRepoError>(missing_branch);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->operation(), "rev-parse nope");
        EXPECT_EQ(error->branch_name(), "main");
        EXPECT_EQ(error->exit_code(), 128);
        EXPECT_EQ(error->base_message(), "Git command failed");
        EXPECT_NE(exception_cast<GitCommandFailure>(error->cause()), nullptr);
    });
}

TEST_F(GitRepoServiceTest, PathsLeavingTheRepositoryAreRefusedNeverRead) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    test::write_text(temp.path() / "secret.txt", "outside\n");
    service.open_local_user_git_repo_for_read(project_at(repo), [&](ReadOnlyGitRepo& handle) {
        for (const std::string& path : std::vector<std::string>{
                 "../secret.txt", (temp.path() / "secret.txt").string(), "src/../../secret.txt"}) {
            SCOPED_TRACE(path);
            EXPECT_THROW(handle.read_file(path), GitRepoError);
        }
    });
}

TEST_F(GitRepoServiceTest, StateFlagsFollowTheGitFolder) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    test::git(repo, {"checkout", "-q", "-b", "other"});
    test::write_text(repo / "README.md", "other\n");
    test::git(repo, {"commit", "-q", "-am", "other"});
    test::git(repo, {"checkout", "-q", "main"});
    test::write_text(repo / "README.md", "main\n");
    test::git(repo, {"commit", "-q", "-am", "main"});
    run_blocking({"git", "-C", repo.string(), "merge", "other"}, {.is_checked = false});

    const GitRepoStatus status = service.open_local_user_git_repo_for_read(
        project_at(repo), [](ReadOnlyGitRepo& handle) { return handle.get_current_status(); });
    EXPECT_TRUE(status.is_merging);
    EXPECT_FALSE(status.is_rebasing);
    EXPECT_EQ(status.files, (GitRepoFileStatus{.unstaged = 1, .staged = 1}));  // "UU"
    EXPECT_FALSE(status.is_clean_and_safe_to_operate_on());
}

TEST_F(GitRepoServiceTest, RecentBranchesFromTheReflog) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    for (const char* branch : {"feature", "gone"}) test::git(repo, {"branch", branch});
    test::git(repo, {"checkout", "-q", test::git_line(repo, {"rev-parse", "HEAD"})});  // a hash
    test::git(repo, {"checkout", "-q", "gone"});
    test::git(repo, {"checkout", "-q", "main"});
    test::git(repo, {"checkout", "-q", "feature"});
    test::git(repo, {"checkout", "-q", "main"});
    test::git(repo, {"branch", "-D", "gone"});

    const auto branches = service.open_local_user_git_repo_for_read(
        project_at(repo), [](ReadOnlyGitRepo& handle) { return handle.get_recent_branches(); });
    EXPECT_EQ(branches, (std::vector<std::string>{"main", "feature"}));

    const auto fresh = temp.path() / "fresh";
    test::git(temp.path(), {"clone", "-q", repo.string(), fresh.string()});
    LocalReadOnlyGitRepo clone(fresh, *group);
    EXPECT_EQ(clone.get_recent_branches(), std::vector<std::string>{"main"});

    const auto detached = temp.path() / "detached";
    test::git(temp.path(), {"clone", "-q", "--no-checkout", repo.string(), detached.string()});
    test::git(detached, {"update-ref", "--no-deref", "HEAD", test::git_line(repo, {"rev-parse", "HEAD"})});
    LocalReadOnlyGitRepo detached_clone(detached, *group);
    EXPECT_EQ(detached_clone.get_current_git_branch(), "HEAD");
    EXPECT_EQ(detached_clone.get_recent_branches(), std::vector<std::string>{});
}

TEST_F(GitRepoServiceTest, EmptyRepositoryAndRemovedFolder) {
    const auto empty = temp.path() / "empty";
    test::init_repo(empty, false);
    LocalReadOnlyGitRepo empty_repo(empty, *group);
    EXPECT_FALSE(empty_repo.has_any_commits());
    const auto failure = test::failure_of([&] { empty_repo.get_current_commit_hash(); });
    const auto* error = exception_cast<GitRepoError>(failure);
    ASSERT_NE(error, nullptr) << exception_text(failure);
    EXPECT_EQ(error->base_message(), "Git command failed (repository appears to be empty, no commits yet)");
    EXPECT_EQ(error->branch_name(), std::nullopt);

    const auto removed = temp.path() / "removed";
    test::init_repo(removed);
    LocalReadOnlyGitRepo removed_repo(removed, *group);
    EXPECT_TRUE(removed_repo.has_any_commits());
    std::filesystem::remove_all(removed);
    const auto gone = test::failure_of([&] { removed_repo.get_current_status(); });
    const auto* not_found = exception_cast<GitRepoPathNotFoundError>(gone);
    ASSERT_NE(not_found, nullptr) << exception_text(gone);
    EXPECT_EQ(std::string(not_found->what()), "Repository path does not exist: " + removed.string());
    EXPECT_NE(exception_cast<GitCommandFailure>(not_found->cause()), nullptr);
    // Pollers and routes catch the one file-not-found kind, on the host or inside an environment.
    EXPECT_NE(exception_cast<FileNotFoundError>(gone), nullptr);
}

TEST_F(GitRepoServiceTest, TheStoredProjectRecordOpensItsRepository) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    Project project;
    project.organization_reference = OrganizationReference("org");
    project.name = "repo";
    project.user_git_repo_url = "file://" + repo.string();
    EXPECT_EQ(service.open_local_user_git_repo_for_read(
                  project, [](ReadOnlyGitRepo& handle) { return handle.get_current_git_branch(); }),
              "main");
    EXPECT_EQ(service.open_local_user_git_repo_for_write(
                  project, [](WritableGitRepo& handle) { return handle.get_repo_path(); }),
              repo);
    project.user_git_repo_url = std::nullopt;
    EXPECT_THROW(service.open_local_user_git_repo_for_read(project, [](ReadOnlyGitRepo&) {}), AssertionError);
}

TEST_F(GitRepoServiceTest, OnlyFileUrlsAreSupported) {
    for (const std::optional<std::string>& url :
         {std::optional<std::string>{}, std::optional<std::string>{"https://x/y.git"}}) {
        SCOPED_TRACE(url.value_or("absent"));
        EXPECT_THROW(service.open_local_user_git_repo_for_read(
                         {.object_id = ProjectID(), .user_git_repo_url = url}, [](ReadOnlyGitRepo&) {}),
                     AssertionError);
    }
}

TEST_F(GitRepoServiceTest, ProjectLocksAreSeparatePerProject) {
    const auto repo_a = temp.path() / "a";
    const auto repo_b = temp.path() / "b";
    test::init_repo(repo_a);
    test::init_repo(repo_b);
    const GitRepoProject project_a = project_at(repo_a);
    const GitRepoProject project_b = project_at(repo_b);

    std::latch holding(1);
    std::atomic<bool> is_holder_leaving = false;
    std::promise<void> release;
    std::thread holder([&] {
        service.open_local_user_git_repo_for_write(project_a, [&](WritableGitRepo&) {
            holding.count_down();
            release.get_future().wait();
            is_holder_leaving = true;
        });
    });
    holding.wait();

    // Project B does not wait for A.
    auto on_b = std::async(std::launch::async, [&] {
        return service.open_local_user_git_repo_for_read(
            project_b, [](ReadOnlyGitRepo& handle) { return handle.get_current_git_branch(); });
    });
    ASSERT_EQ(on_b.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(on_b.get(), "main");

    // A second opener of A waits until the holder's scope ends.
    auto on_a = std::async(std::launch::async, [&] {
        return service.open_local_user_git_repo_for_read(
            project_a, [&](ReadOnlyGitRepo&) { return is_holder_leaving.load(); });
    });
    EXPECT_EQ(on_a.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(on_a.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(on_a.get());
    holder.join();
}

TEST_F(GitRepoServiceTest, StatusStaysRightWithTwentyThousandFiles) {
    const auto repo = temp.path() / "big";
    test::init_repo(repo);
    for (int i = 0; i < 20000; ++i) {
        test::write_text(repo / ("dir" + std::to_string(i / 500)) / ("file " + std::to_string(i) + ".txt"),
                         std::to_string(i) + "\n");
    }
    test::git(repo, {"add", "."});
    test::git(repo, {"commit", "-q", "-m", "many"});
    // 500 changed paths: 200 modified, 100 deleted, 100 staged modifications, 100 new files.
    for (int i = 0; i < 200; ++i)
        test::write_text(repo / "dir0" / ("file " + std::to_string(i) + ".txt"), "x\n");
    for (int i = 500; i < 600; ++i)
        std::filesystem::remove(repo / "dir1" / ("file " + std::to_string(i) + ".txt"));
    for (int i = 1000; i < 1100; ++i)
        test::write_text(repo / "dir2" / ("file " + std::to_string(i) + ".txt"), "y\n");
    test::git(repo, {"add", "dir2"});
    for (int i = 0; i < 100; ++i) test::write_text(repo / "new" / ("n " + std::to_string(i)), "z\n");

    const GitRepoStatus status = service.open_local_user_git_repo_for_read(
        project_at(repo), [](ReadOnlyGitRepo& handle) { return handle.get_current_status(true); });
    EXPECT_EQ(status.files,
              (GitRepoFileStatus{.unstaged = 300, .staged = 100, .untracked = 100, .deleted = 100}));
}

}  // namespace drovanel
