#include "interfaces/environments/environment.hpp"

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "interfaces/environments/environment_paths.hpp"
#include "test_support/failures.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::environment_test {

using ::testing::HasSubstr;

class EnvironmentTest : public ::testing::Test {
  protected:
    ConcurrencyGroup group_{"environment"};
    std::unique_ptr<LocalEnvironment> owned_ = test::make_host_folder_environment(group_);
    LocalEnvironment& environment_ = *owned_;
    const std::filesystem::path root_ = environment_.get_sandbox_path();
};

TEST_F(EnvironmentTest, HealthChecksRunInOrderUpToTheFirstProblem) {
    struct Row {
        const char* name;
        std::vector<std::optional<std::string>> answers;  // one registered check each
        std::optional<std::string> problem;               // in the error, when one is raised
        int checks_run;
    };
    const std::vector<Row> rows = {
        {"none registered", {}, std::nullopt, 0},
        {"all healthy", {std::nullopt, std::nullopt}, std::nullopt, 2},
        {"first failing", {"disk full", std::nullopt}, "disk full", 1},
        {"second failing", {std::nullopt, "sshd is down"}, "sshd is down", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto owned = test::make_host_folder_environment(group_);
        Environment& environment = *owned;
        int checks_run = 0;
        for (const auto& answer : row.answers) {
            environment.register_healthcheck([&checks_run, answer] {
                ++checks_run;
                return answer;
            });
        }
        const auto failure = test::failure_of([&] { environment.raise_if_not_healthy(); });
        EXPECT_EQ(checks_run, row.checks_run);
        if (!row.problem) {
            EXPECT_EQ(failure, nullptr);
            continue;
        }
        const auto* unhealthy = exception_cast<EnvironmentNotHealthy>(failure);
        ASSERT_NE(unhealthy, nullptr);
        EXPECT_EQ(unhealthy->what(), fmt::format("Environment {} is not healthy: {}",
                                                 environment.environment_id(), *row.problem));
    }
}

TEST_F(EnvironmentTest, ACheckRegisteredWhileChecksRunWaitsForTheNextRun) {
    int late_runs = 0;
    environment_.register_healthcheck([&]() -> std::optional<std::string> {
        environment_.register_healthcheck([&]() -> std::optional<std::string> {
            ++late_runs;
            return std::nullopt;
        });
        return std::nullopt;
    });
    environment_.raise_if_not_healthy();
    EXPECT_EQ(late_runs, 0);
    environment_.raise_if_not_healthy();
    EXPECT_EQ(late_runs, 1);
}

TEST_F(EnvironmentTest, FixedFoldersLieBelowTheProductFolderAndTheUsersHome) {
    const std::string home = environment_.get_container_user_home_directory();
    EXPECT_EQ(environment_.get_claude_jsonl_path(), home + "/.claude/projects/-code");
    EXPECT_EQ(environment_.get_state_path(), "/telvo_addons/state");
    EXPECT_EQ(environment_.get_workspace_path(), "/code");
    EXPECT_THROW((void)environment_.Environment::get_repo_url(), NotImplementedError);
    EXPECT_EQ(environment_.get_repo_url(), "file://" + (root_ / "code").string());
}

TEST_F(EnvironmentTest, ItsDescriptorIsALocalEnvironmentThatLeadsBackToTheFolder) {
    const EnvironmentTypes stored =
        model_load_json<EnvironmentTypes>(model_dump_json(environment_.describe()));
    ASSERT_TRUE(std::holds_alternative<LocalEnvironmentDescriptor>(stored));
    const auto& local = std::get<LocalEnvironmentDescriptor>(stored);
    EXPECT_EQ(std::filesystem::path(local.environment_id.str()), root_);
    EXPECT_EQ(local.project_id, environment_.project_id());
    EXPECT_EQ(local.config, LocalEnvironmentConfig{});
}

TEST_F(EnvironmentTest, FileOperationsReportMissingPathsAndFoldersByKind) {
    environment_.write_file("/notes.txt", "one\n");
    environment_.write_file("/notes.txt", "two\n", FileWriteMode::APPEND);
    EXPECT_EQ(environment_.read_file("/notes.txt"), "one\ntwo\n");
    EXPECT_EQ(test::failure_of([&] { environment_.write_file("/notes.txt", "three\n"); }), nullptr);
    EXPECT_EQ(environment_.read_file("/notes.txt"), "three\n");

    struct Row {
        const char* name;
        std::function<void()> operation;
        bool is_file_not_found;
        bool is_a_directory;
    };
    const std::vector<Row> rows = {
        {"read a missing file", [&] { (void)environment_.read_file("/code/missing"); }, true, false},
        {"time of a missing file", [&] { (void)environment_.get_file_mtime("/code/missing"); }, true, false},
        {"write below a file", [&] { environment_.write_file("/notes.txt/x", "x"); }, false, false},
        {"move a missing file", [&] { environment_.move_file("/code/missing", "/code/b"); }, true, false},
        {"read a folder", [&] { (void)environment_.read_file("/code"); }, false, true},
        {"write onto a folder", [&] { environment_.write_file("/code", "x"); }, false, true},
        {"copy a missing host file", [&] { environment_.copy_from_local(root_ / "nope", "/code/x"); }, true,
         false},
        {"copy a folder without recursion",
         [&] { environment_.copy_to_local("/code", root_ / "out", false); }, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto failure = test::failure_of(row.operation);
        EXPECT_NE(exception_cast<EnvironmentFailure>(failure), nullptr);
        EXPECT_EQ(exception_cast<FileNotFoundError>(failure) != nullptr, row.is_file_not_found);
        EXPECT_EQ(exception_cast<IsADirectoryError>(failure) != nullptr, row.is_a_directory);
    }
}

TEST(EnvironmentPaths, PathsLeadingOutsideTheRootAreRefusedNotFollowed) {
    test::TempDir outside;
    test::TempDir temp;
    const std::filesystem::path root = temp.path() / "root";
    std::filesystem::create_directories(root / "code");
    std::filesystem::create_directory_symlink(outside.path(), root / "escape");
    std::filesystem::create_symlink(outside.path() / "new-file", root / "dangling");
    std::filesystem::create_directory_symlink("code", root / "workspace");
    // A sibling whose name starts with the root's name is still outside.
    std::filesystem::create_directory(temp.path() / "root-sibling");
    std::filesystem::create_directory_symlink(temp.path() / "root-sibling", root / "sibling");

    struct Row {
        const char* path;
        std::optional<std::filesystem::path> host;  // absent: refused
    };
    const std::vector<Row> rows = {
        {"/code/a.txt", root / "code/a.txt"},
        {"/", root},
        {"//code/./sub/../b", root / "code/b"},
        {"/code/..", root},
        {"/workspace/x", root / "workspace/x"},  // a link that stays inside
        {"/..", std::nullopt},
        {"/code/../../etc/passwd", std::nullopt},
        {"code/a.txt", std::nullopt},
        {"", std::nullopt},
        {"/escape/secret", std::nullopt},
        {"/escape", std::nullopt},
        {"/dangling", std::nullopt},  // writing it would create a file outside
        {"/sibling/x", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        if (row.host) {
            EXPECT_EQ(host_path_below_root(root, row.path), *row.host);
            continue;
        }
        try {
            (void)host_path_below_root(root, row.path);
            ADD_FAILURE() << "followed";
        } catch (const EnvironmentFailure& error) {
            EXPECT_THAT(error.what(), HasSubstr("Refusing the path"));
        }
    }
    EXPECT_THROW((void)host_path_below_root(root, std::string_view("/code\0/x", 8)), EnvironmentFailure);

    EXPECT_EQ(environment_path_below_root(root, root / "code/./a.txt"), "/code/a.txt");
    EXPECT_EQ(environment_path_below_root(root, root), "/");
    EXPECT_THROW((void)environment_path_below_root(root, root / "../root-sibling"), EnvironmentFailure);
}

TEST_F(EnvironmentTest, FileOperationsRefuseToLeaveTheRoot) {
    test::TempDir outside;
    std::filesystem::create_directory_symlink(outside.path(), root_ / "escape");
    EXPECT_THROW(environment_.write_file("/escape/planted", "x"), EnvironmentFailure);
    EXPECT_THROW(environment_.write_atomically("/../planted", ".tmp", "x"), EnvironmentFailure);
    EXPECT_FALSE(std::filesystem::exists(outside.path() / "planted"));
    EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "planted"));
}

}  // namespace drovanel::environment_test
