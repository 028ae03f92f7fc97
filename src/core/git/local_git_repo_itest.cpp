#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "core/git/local_git_repo.hpp"
#include "core/utils/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace local_git_repo_itest_detail {

class LocalGitRepoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::isolate_git_config(); }

    // A repository with one commit and a bare origin it can push to.
    LocalGitRepo make_repo_with_origin() {
        test::init_repo(repo_path);
        test::git(temp.path(), {"init", "-q", "--bare", origin_path.string()});
        test::git(repo_path, {"remote", "add", "origin", origin_path.string()});
        return LocalGitRepo(repo_path);
    }

    std::string status() const { return test::git(repo_path, {"status", "--porcelain"}); }

    test::TempDir temp;
    std::filesystem::path repo_path = temp.path() / "repo";
    std::filesystem::path origin_path = temp.path() / "origin.git";
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool any_record_contains(const test::LogCapture& capture, std::string_view text) {
    const auto messages = capture.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.find(text) != std::string::npos; });
}

}  // namespace local_git_repo_itest_detail

using local_git_repo_itest_detail::any_record_contains;
using local_git_repo_itest_detail::lines_of;
using local_git_repo_itest_detail::LocalGitRepoTest;

TEST_F(LocalGitRepoTest, CommandWithSecretsGetsOnlyThoseVariables) {
    const test::ScopedEnvironment server_variable{{"SERVER_ONLY_VARIABLE", "visible"}};
    const LocalGitRepo repo(temp.path());
    test::LogCapture capture;

    const std::string with_secrets =
        repo.run_command({"env"}, {.secrets = std::map<std::string, Secret>{
                                       {"API_TOKEN", Secret("tok-123456")}, {"MODE", Secret("x")}}});
    EXPECT_EQ(lines_of(with_secrets), (std::vector<std::string>{"API_TOKEN=tok-123456", "MODE=x"}));
    EXPECT_FALSE(any_record_contains(capture, "tok-123456"));
    EXPECT_TRUE(any_record_contains(capture, "Running command: command_string='env' from cwd="));

    const auto inherited = lines_of(repo.run_command({"env"}));
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), "SERVER_ONLY_VARIABLE=visible"), inherited.end());
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), "LC_ALL=C"), inherited.end());
}

TEST_F(LocalGitRepoTest, FailedCommandRaisesRunCommandErrorAndLogsOnlyWhenAsked) {
    const LocalGitRepo repo(temp.path());
    const std::vector<std::string> command = {"sh", "-c", "echo out; echo err >&2; exit 4"};
    {
        test::LogCapture capture;
        try {
            repo.run_command(command);
            FAIL() << "a failing command passed";
        } catch (const RunCommandError& error) {
            EXPECT_EQ(error.returncode(), 4);
            EXPECT_EQ(error.stdout(), "out\n");
            EXPECT_EQ(error.stderr(), "err\n");
            EXPECT_EQ(error.cwd(), temp.path());
        }
        EXPECT_TRUE(
            any_record_contains(capture, "command attempted: 'sh -c 'echo out; echo err >&2; exit 4''"));
        EXPECT_TRUE(
            any_record_contains(capture, "failed with exit code 4 and stdout:\nout\n\nstderr:\nerr\n"));
    }
    {
        test::LogCapture capture;
        EXPECT_THROW(repo.run_command(command, {.is_error_logged = false}), RunCommandError);
        EXPECT_FALSE(any_record_contains(capture, "command attempted"));
    }
    EXPECT_EQ(repo.run_command(command, {.is_checked = false}), "out\n");
}

TEST_F(LocalGitRepoTest, OutputThatIsNoUtf8IsReportedAndReplaced) {
    const LocalGitRepo repo(temp.path());
    test::LogCapture capture;
    EXPECT_EQ(repo.run_command({"printf", "ok\\377"}), "ok\xEF\xBF\xBD");
    EXPECT_TRUE(any_record_contains(capture,
                                    "failed to decode stdout, replacing any invalid bytes which could lead "
                                    "to problems later"));
}

TEST_F(LocalGitRepoTest, CredentialsInACommandReachNoLogLineAndNoErrorText) {
    const LocalGitRepo repo(temp.path());
    test::LogCapture capture;
    try {
        repo.run_command({"sh", "-c", "echo \"cannot reach $0\" >&2; exit 1",
                          "https://oauth2:glpat-Hidden99@gitlab.com/g/p"});
        FAIL() << "a failing command passed";
    } catch (const RunCommandError& error) {
        EXPECT_EQ(std::string(error.what()).find("glpat-Hidden99"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(any_record_contains(capture, "https://[redacted]@gitlab.com/g/p"));
    EXPECT_FALSE(any_record_contains(capture, "glpat-Hidden99"));
}

TEST_F(LocalGitRepoTest, RunGitStripsAndRetriesOnlyWhenAsked) {
    const auto repo = make_repo_with_origin();
    EXPECT_EQ(repo.run_git({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    EXPECT_EQ(repo.run_git({"rev-parse", "--abbrev-ref", "HEAD"}, {.is_stripped = false}), "main\n");

    // Real git's lock message, even under another language, is the one the retry looks for.
    const test::ScopedEnvironment german{{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "de"}};
    test::write_text(repo_path / ".git" / "index.lock", "");
    test::write_text(repo_path / "new.txt", "x");
    try {
        repo.run_git({"add", "new.txt"}, {.retry_on_git_lock_error = false});
        FAIL() << "git added a file under a held index lock";
    } catch (const RunCommandError& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("fatal: Unable to create"), std::string::npos) << text;
        EXPECT_NE(text.find(".git/index.lock': File exists"), std::string::npos) << text;
    }
}

TEST_F(LocalGitRepoTest, HeadHashAndCleanliness) {
    const auto repo = make_repo_with_origin();
    EXPECT_EQ(repo.head_hash(), test::git_line(repo_path, {"rev-parse", "HEAD"}));
    EXPECT_TRUE(repo.is_git_repo());
    EXPECT_FALSE(LocalGitRepo(temp.path()).is_git_repo());
    EXPECT_NO_THROW(repo.assert_clean());
    test::write_text(repo_path / "untracked.bin", "x");
    EXPECT_TRUE(is_repo_dirty(repo));
    EXPECT_FALSE(is_repo_dirty(repo, false));
    EXPECT_THROW(repo.assert_clean(), AssertionError);
}

TEST_F(LocalGitRepoTest, MakeCommitStagesEverythingAndDatesTheCommit) {
    const auto repo = make_repo_with_origin();
    EXPECT_THROW(make_commit(repo, "nothing here"), FailedToMakeCommitError);

    const std::string message = "Say \"it's $(touch pwned)\" `here`";
    test::write_text(repo_path / "new.txt", "new");
    const std::string hash =
        make_commit(repo, message, false, false,
                    CommitTimestamp::build("2021-05-06T07:08:09+02:00", "2022-01-02T03:04:05+00:00"));
    EXPECT_EQ(hash, repo.head_hash());
    EXPECT_EQ(test::git_line(repo_path, {"log", "-1", "--format=%B"}), message);
    EXPECT_EQ(test::git_line(repo_path, {"log", "-1", "--format=%aI|%cI"}),
              "2021-05-06T07:08:09+02:00|2022-01-02T03:04:05+00:00");
    EXPECT_FALSE(std::filesystem::exists(repo_path / "pwned"));
    EXPECT_EQ(status(), "");

    const std::string empty = make_commit(repo, "  ", true);
    EXPECT_NE(empty, hash);
    EXPECT_EQ(test::git_line(repo_path, {"log", "-1", "--format=%B"}), "No commit message provided");

    // A time text is a value, never shell code.
    EXPECT_THROW(make_commit(repo, "x", true, false, std::string("now\"; touch pwned; echo \"")),
                 RunCommandError);
    EXPECT_FALSE(std::filesystem::exists(repo_path / "pwned"));
}

TEST_F(LocalGitRepoTest, FilesAreWrittenReadAndDeletedUnderTheBaseOrAnotherFolder) {
    const LocalGitRepo repo(temp.path());
    repo.write_file("a/b/notes.txt", std::string("one\n"));
    repo.write_file("a/b/notes.txt", std::string("two\n"), {.mode = "a"});
    EXPECT_EQ(repo.read_file("a/b/notes.txt"), "one\ntwo\n");

    const auto other = temp.path() / "other";
    repo.write_file("bytes.bin", std::string("\xff\xfe", 2), {.cwd = other, .mode = "wb"});
    EXPECT_EQ(repo.read_file("bytes.bin", {.cwd = other, .mode = "rb"}), std::string("\xff\xfe", 2));
    EXPECT_THROW(repo.read_file("bytes.bin", {.cwd = other}), ValueError);

    EXPECT_THROW(repo.write_file("c/d.txt", std::string("x"), {.mkdir_if_missing = false}), FileSystemError);
    repo.write_file("a/b/notes.txt", std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "a" / "b" / "notes.txt"));
    EXPECT_THROW(repo.delete_file("a/b/notes.txt"), FileSystemError);
    EXPECT_THROW(repo.read_file("a/b/notes.txt"), FileSystemError);
}

TEST_F(LocalGitRepoTest, ConfigureGitMakesAMainBranchWithOneCommit) {
    test::write_text(repo_path / "src" / "app.cpp", "int main() {}\n");
    const LocalGitRepo repo(repo_path);
    repo.configure_git({.git_user_name = "Ada", .git_user_email = "ada@example.com"});
    EXPECT_EQ(test::git_line(repo_path, {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(test::git_line(repo_path, {"log", "--format=%an <%ae> %s"}),
              "Ada <ada@example.com> initial commit");
    EXPECT_EQ(test::git_line(repo_path, {"ls-files"}), "src/app.cpp");

    test::write_text(repo_path / "second.txt", "2");
    test::git(repo_path, {"add", "."});
    test::git(repo_path, {"commit", "-q", "-m", "second"});
    repo.configure_git({.git_user_name = "Ada",
                        .git_user_email = "ada@example.com",
                        .initial_commit_message = "fresh start",
                        .is_recreating = true});
    EXPECT_EQ(test::git_line(repo_path, {"log", "--format=%s"}), "fresh start");
}

TEST_F(LocalGitRepoTest, TemporaryCommitIsTaggedPushedAndUndoneKeepingTheChanges) {
    const auto repo = make_repo_with_origin();
    const std::string before = repo.head_hash();
    test::write_text(repo_path / "README.md", "changed\n");

    const std::string tag = repo.temporary_commit("snapshots", "temporary", [&](const std::string& hash) {
        EXPECT_EQ(repo.head_hash(), hash);
        EXPECT_EQ(status(), "");
        return "snapshots/" + hash;
    });

    EXPECT_EQ(test::git_line(origin_path, {"tag"}), tag);
    EXPECT_EQ(repo.head_hash(), before);
    EXPECT_EQ(status(), " M README.md\n");
    EXPECT_EQ(test::read_file(repo_path / "README.md"), "changed\n");
}

TEST_F(LocalGitRepoTest, TemporaryCommitIsUndoneWhenTheBodyFails) {
    const auto repo = make_repo_with_origin();
    const std::string before = repo.head_hash();
    EXPECT_THROW(
        repo.temporary_commit("t", "temporary", [](const std::string&) { throw ValueError("body failed"); }),
        ValueError);
    EXPECT_EQ(repo.head_hash(), before);
}

TEST_F(LocalGitRepoTest, TemporaryCommitNeverDropsACommitMadeOnTopOfIt) {
    const auto repo = make_repo_with_origin();
    std::string later_commit;
    try {
        repo.temporary_commit("t", "temporary", [&](const std::string&) {
            test::git(repo_path, {"commit", "-q", "--allow-empty", "-m", "work of someone else"});
            later_commit = repo.head_hash();
        });
        FAIL() << "a moved HEAD was not reported";
    } catch (const AssertionError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("since the temporary commit was made. Giving up on resetting git state, "
                            "please address this manually."),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(repo.head_hash(), later_commit);
}

TEST_F(LocalGitRepoTest, TemporaryCommitWhoseTagCannotBePushedIsUndone) {
    test::init_repo(repo_path);
    const LocalGitRepo repo(repo_path);
    const std::string before = repo.head_hash();
    bool is_body_run = false;
    EXPECT_THROW(repo.temporary_commit("t", "temporary", [&](const std::string&) { is_body_run = true; }),
                 RunCommandError);
    EXPECT_FALSE(is_body_run);
    EXPECT_EQ(repo.head_hash(), before);
}

TEST_F(LocalGitRepoTest, CopyRepoLeavesGitDataBehind) {
    const auto repo = make_repo_with_origin();
    test::write_text(repo_path / ".gitsecret" / "keys", "k");
    test::write_text(repo_path / "src" / "app.cpp", "int main() {}\n");
    const auto copy_path = temp.path() / "copy";
    test::write_text(copy_path / "stale.txt", "old");

    EXPECT_THROW(repo.copy_repo(copy_path, false), FileSystemError);
    const LocalGitRepo copy = repo.copy_repo(copy_path);

    EXPECT_EQ(copy.base_path(), copy_path);
    EXPECT_EQ(test::read_file(copy_path / "src" / "app.cpp"), "int main() {}\n");
    EXPECT_TRUE(std::filesystem::exists(copy_path / "README.md"));
    EXPECT_FALSE(std::filesystem::exists(copy_path / ".git"));
    EXPECT_FALSE(std::filesystem::exists(copy_path / ".gitsecret"));
    EXPECT_FALSE(std::filesystem::exists(copy_path / "stale.txt"));
    EXPECT_FALSE(is_path_in_git_repo(copy_path / "src"));
}

TEST_F(LocalGitRepoTest, OnlyFilesOfTheRepositoryAreReadSafely) {
    test::init_repo(repo_path);
    test::write_text(repo_path / "src" / "app.cpp", "int main() {}\n");
    test::write_text(repo_path / "src" / "app.hpp", "#pragma once\n");
    test::write_text(temp.path() / "outside.cpp", "// elsewhere\n");
    const LocalGitRepo repo(repo_path);

    const auto files = repo.get_all_files_by_extension();
    EXPECT_EQ(files,
              std::vector<std::filesystem::path>{std::filesystem::absolute(repo_path / "src" / "app.cpp")});
    EXPECT_TRUE(repo.is_path_in_repo("src/app.hpp"));
    EXPECT_EQ(repo.safely_read_file_from_repo("src/app.cpp"), "int main() {}\n");
    EXPECT_EQ(repo.safely_read_file_from_repo(repo_path / "src" / "app.hpp"), "#pragma once\n");

    struct Row {
        const char* name;
        std::filesystem::path path;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"missing", "src/missing.cpp",
         "File " + (repo_path / "src" / "missing.cpp").string() + " does not exist."},
        {"outside", temp.path() / "outside.cpp",
         "File " + (temp.path() / "outside.cpp").string() + " is not in repo."},
        {"climbing out", "../outside.cpp",
         "File " + (repo_path / ".." / "outside.cpp").string() + " is not in repo."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            repo.safely_read_file_from_repo(row.path);
            FAIL() << "read " << row.path;
        } catch (const AssertionError& error) {
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

TEST_F(LocalGitRepoTest, WritableRepoWithoutChangesIsPutBackClean) {
    const auto repo = make_repo_with_origin();
    const auto writable = WritableLocalGitRepo::build_from_repo(repo);
    EXPECT_EQ(writable.initial_git_hash(), repo.head_hash());
    EXPECT_EQ(writable.stash_git_hash(), std::nullopt);

    writable.run([&](const WritableLocalGitRepo& inside) {
        inside.apply_change_to_file("README.md", "edited\n");
        EXPECT_EQ(status(), "M  README.md\n");
        test::write_text(repo_path / "scratch.txt", "x");
        test::git(repo_path, {"commit", "-q", "-am", "agent work"});
    });

    EXPECT_EQ(repo.head_hash(), writable.initial_git_hash());
    EXPECT_EQ(status(), "");
    EXPECT_EQ(test::read_file(repo_path / "README.md"), "hello\n");
}

TEST_F(LocalGitRepoTest, WritableRepoStashesUncommittedWorkAndGivesItBack) {
    const auto repo = make_repo_with_origin();
    const std::string initial = repo.head_hash();
    test::write_text(repo_path / "README.md", "user edit\n");
    test::write_text(repo_path / "draft.txt", "user draft\n");

    const auto writable = WritableLocalGitRepo::build_from_repo(repo);
    ASSERT_TRUE(writable.stash_git_hash().has_value());
    EXPECT_EQ(repo.head_hash(), *writable.stash_git_hash());
    EXPECT_EQ(test::git_line(repo_path, {"log", "-1", "--format=%s"}),
              "stashing uncommited and untracked changes");

    EXPECT_THROW(writable.run([](const WritableLocalGitRepo& inside) {
        inside.apply_change_to_file("README.md", "agent edit\n");
        throw ValueError("agent failed");
    }),
                 ValueError);

    EXPECT_EQ(repo.head_hash(), initial);
    EXPECT_EQ(test::read_file(repo_path / "README.md"), "user edit\n");
    EXPECT_EQ(test::read_file(repo_path / "draft.txt"), "user draft\n");
    EXPECT_EQ(status(), " M README.md\n?? draft.txt\n");

    try {
        writable.run([](const WritableLocalGitRepo&) {});
        FAIL() << "a repository away from its stash commit was entered";
    } catch (const AssertionError& error) {
        EXPECT_EQ(std::string(error.what()), "git repo is not currently at expected commit");
    }
}

TEST_F(LocalGitRepoTest, BuildFromCwdFindsTheWorkTreeRoot) {
    test::init_repo(repo_path);
    std::filesystem::create_directories(repo_path / "deep" / "er");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(repo_path / "deep" / "er");
    const auto repo = LocalGitRepo::build_from_cwd();
    std::filesystem::current_path(previous);
    EXPECT_EQ(std::filesystem::canonical(repo.base_path()), std::filesystem::canonical(repo_path));
}

}  // namespace drovanel
