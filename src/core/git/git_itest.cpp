#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace git_itest_detail {

class GitFunctions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    test::TempDir temp;
};

}  // namespace git_itest_detail

using git_itest_detail::GitFunctions;

TEST_F(GitFunctions, IsPathInGitRepoTellsWorkTreesFromEverythingElse) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    test::write_text(repo / "src" / "main.cpp", "int main() {}\n");
    const auto bare = temp.path() / "bare.git";
    test::git(temp.path(), {"init", "-q", "--bare", bare.string()});
    const auto outside = temp.path() / "outside";
    std::filesystem::create_directories(outside);

    struct Row {
        const char* name;
        std::filesystem::path path;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"file inside a work tree", repo / "src" / "main.cpp", true},
        {"work-tree root", repo, true},
        {"untracked folder inside", repo / "src", true},
        {"the .git folder", repo / ".git", false},
        {"folder outside any repository", outside, false},
        {"folder that does not exist", temp.path() / "missing", false},
        {"bare repository", bare, false},
        {"inside a bare repository", bare / "refs", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_path_in_git_repo(row.path), row.expected);
    }
}

TEST_F(GitFunctions, RepoRootIsFoundFromAFileAndFromTheCurrentFolder) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    test::write_text(repo / "a" / "b" / "c.txt", "x");
    const auto root = std::filesystem::canonical(repo);
    EXPECT_EQ(std::filesystem::canonical(get_git_repo_root_from_path(repo / "a" / "b" / "c.txt")), root);

    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(repo / "a");
    const auto from_cwd = get_git_repo_root();
    std::filesystem::current_path(temp.path());
    EXPECT_THROW(get_git_repo_root(), ProcessError);
    std::filesystem::current_path(previous);
    EXPECT_EQ(std::filesystem::canonical(from_cwd), root);

    EXPECT_THROW(get_git_repo_root_from_path(temp.path()), ProcessError);
}

TEST_F(GitFunctions, RepoUrlOfOriginCarriesNoCredentials) {
    struct Row {
        const char* name;
        const char* remote;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"scp-style address", "git@github.com:org/repo.git", "https://github.com/org/repo.git"},
        {"oauth2 token", "https://oauth2:glpat-Secret123@gitlab.com/group/sub/project.git",
         "https://gitlab.com/group/sub/project.git"},
        {"user and password", "https://bob:hunter2@example.com/repo.git", "https://example.com/repo.git"},
        {"plain web URL", "https://github.com/org/repo.git", "https://github.com/org/repo.git"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto repo = temp.path() / row.name;
        test::init_repo(repo, false);
        test::git(repo, {"remote", "add", "origin", row.remote});
        EXPECT_EQ(get_repo_url_from_folder(repo), row.expected);
    }
}

TEST_F(GitFunctions, RepoUrlFailsWithoutOriginOrRepository) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    test::git(repo, {"remote", "add", "upstream", "https://example.com/u.git"});
    try {
        get_repo_url_from_folder(repo);
        FAIL() << "a repository without origin gave a URL";
    } catch (const ProcessError& error) {
        EXPECT_NE(error.stderr().find("No such remote 'origin'"), std::string::npos) << error.stderr();
    }
    const auto outside = temp.path() / "outside";
    std::filesystem::create_directories(outside);
    EXPECT_THROW(get_repo_url_from_folder(outside), ProcessError);
}

TEST_F(GitFunctions, GitMessagesAreReadInTheCLocaleWhateverTheUsersLanguage) {
    const auto repo = temp.path() / "repo";
    test::init_repo(repo);
    // git has German messages installed here, and speaks German under these two.
    const test::ScopedEnvironment german{{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}};
    ASSERT_EQ(run_blocking({"git", "-C", repo.string(), "remote", "get-url", "origin"}, {.is_checked = false})
                  .stderr.find("No such remote"),
              std::string::npos)
        << "git speaks English here anyway; this test proves nothing";
    try {
        get_repo_url_from_folder(repo);
        FAIL() << "a repository without origin gave a URL";
    } catch (const ProcessError& error) {
        EXPECT_NE(error.stderr().find("No such remote 'origin'"), std::string::npos) << error.stderr();
    }
}

TEST_F(GitFunctions, SameChangeOnFilesOfDifferentModesGivesEqualDiffs) {
    std::vector<std::string> diffs;
    for (const char* mode : {"644", "755"}) {
        const auto repo = temp.path() / mode;
        test::init_repo(repo);
        test::write_text(repo / "tool.sh", "echo one\n");
        ::chmod((repo / "tool.sh").c_str(), std::stoi(mode, nullptr, 8));
        test::git(repo, {"add", "tool.sh"});
        test::git(repo, {"commit", "-q", "-m", "tool"});
        test::write_text(repo / "tool.sh", "echo one\necho two\n");
        diffs.push_back(test::git(repo, {"diff", "--full-index"}));
    }
    ASSERT_NE(diffs[0], diffs[1]);
    EXPECT_TRUE(is_diffs_without_index_equal(diffs[0], diffs[1]));
}

TEST_F(GitFunctions, LinesFromProcessMergeBothStreamsInOrder) {
    EXPECT_EQ(get_lines_from_process("echo one; echo two >&2; echo three"),
              (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(get_lines_from_process("echo partial; exit 3", false), (std::vector<std::string>{"partial"}));
    try {
        get_lines_from_process("echo first; echo second >&2; exit 3");
        FAIL() << "a failing command passed validation";
    } catch (const AssertionError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "command failed: echo first; echo second >&2; exit 3\nwith output:\nfirst\nsecond with "
                  "exit code 3");
    }
    EXPECT_EQ(get_lines_from_process("pwd", true, {.cwd = temp.path()}),
              std::vector<std::string>{std::filesystem::canonical(temp.path()).string()});
}

TEST_F(GitFunctions, CopiedFilesKeepContentModeAndTimes) {
    const auto source = temp.path() / "source";
    const auto destination = temp.path() / "destination";
    test::write_text(source / "bin" / "run.sh", "#!/bin/sh\necho hi\n");
    test::write_text(source / "notes.txt", "notes");
    ::chmod((source / "bin" / "run.sh").c_str(), 0750);
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(240);
    std::filesystem::last_write_time(source / "bin" / "run.sh", old_time);
    test::write_text(destination / "notes.txt", "stale");

    copy_files_from_one_repo_to_another(source, destination, {"bin/run.sh", "notes.txt"});

    EXPECT_EQ(test::read_file(destination / "bin" / "run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(test::read_file(destination / "notes.txt"), "notes");
    struct stat status {};
    ASSERT_EQ(::stat((destination / "bin" / "run.sh").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750U);
    EXPECT_EQ(std::filesystem::last_write_time(destination / "bin" / "run.sh"), old_time);
}

TEST_F(GitFunctions, RepoBasePathIsTheCheckoutThisLibraryWasBuiltFrom) {
    const auto base = get_repo_base_path();
    EXPECT_TRUE(std::filesystem::exists(base / "src" / "core" / "git" / "git.cpp")) << base;
}

}  // namespace drovanel
