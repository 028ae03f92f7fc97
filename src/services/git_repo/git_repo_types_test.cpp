#include "services/git_repo/git_repo_types.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel {

TEST(GitRepoValueTypes, FileStatusDescriptions) {
    struct Row {
        const char* name;
        GitRepoFileStatus files;
        bool is_clean;
        std::string description;
    };
    const Row rows[] = {
        {"clean", {}, true, "no changed or unstaged files"},
        {"staged and untracked", {.staged = 1, .untracked = 3}, false, "1 staged change\n3 untracked files"},
        {"every count, in order",
         {.unstaged = 2, .staged = 5, .untracked = 1, .deleted = 1},
         false,
         "5 staged changes\n2 unstaged changes\n1 untracked file\n1 deleted file"},
        {"deleted alone", {.deleted = 4}, false, "4 deleted files"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.files.are_clean_including_untracked(), row.is_clean);
        EXPECT_EQ(row.files.description(), row.description);
    }
}

TEST(GitRepoValueTypes, StatusStatesAndDescriptions) {
    struct Row {
        const char* name;
        GitRepoStatus status;
        bool is_intermediate;
        bool is_safe;
        std::string short_text;
    };
    const Row rows[] = {
        {"clean", {}, false, true, "no operations in progress"},
        {"rebasing with clean files", {.is_rebasing = true}, true, false, "rebase in progress"},
        {"dirty", {.files = {.untracked = 1}}, false, false, "no operations in progress"},
        {"all three",
         {.is_merging = true, .is_rebasing = true, .is_cherry_picking = true},
         true,
         false,
         "merge in progress, rebase in progress, cherry-pick in progress"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.status.is_in_intermediate_state(), row.is_intermediate);
        EXPECT_EQ(row.status.is_clean_and_safe_to_operate_on(), row.is_safe);
        EXPECT_EQ(row.status.describe(false), row.short_text);
        EXPECT_EQ(row.status.describe(), row.short_text + ",\n" + row.status.files.description());
    }
}

TEST(GitRepoValueTypes, MergeResultDescriptionsFollowTheirOrder) {
    struct Row {
        GitRepoMergeResult result;
        std::string description;
    };
    const Row rows[] = {
        {{.is_merged = true, .was_up_to_date = true, .is_aborted = true}, "already up to date"},
        {{.is_merged = true, .is_stopped_by_uncommitted_changes = true}, "merge successful"},
        {{.is_stopped_by_uncommitted_changes = true, .is_aborted = true},
         "merge resulted in conflicts and was aborted"},
        {{.is_stopped_by_uncommitted_changes = true}, "uncommitted changes are blocking the merge"},
        {{.was_up_to_date = true}, "merge resulted in conflicts"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(row.result.description(), row.description);
    }
}

TEST(GitRepoValueTypes, ReferenceDescription) {
    const AbsoluteGitReference reference{.repo_url = "file:///r", .branch = "main", .commit_hash = "abc"};
    EXPECT_EQ(reference.describe(), "commit abc on branch main in repository file:///r");
}

TEST(GitRepoValueTypes, ErrorTextLines) {
    struct Row {
        const char* name;
        GitRepoErrorFields fields;
        std::string text;
    };
    const Row rows[] = {
        {"message and operation only", {.operation = "status"}, "failed\nOperation: status"},
        {"exit code 0 still printed, empty stderr not",
         {.operation = "rev-parse HEAD", .exit_code = 0, .stderr = ""},
         "failed\nOperation: rev-parse HEAD\nExit code: 0"},
        {"every field",
         {.operation = "init",
          .repo_url = "file:///r",
          .branch_name = "main",
          .exit_code = 128,
          .stderr = "fatal: x"},
         "failed\nOperation: init\nRepository: file:///r\nBranch: main\nExit code: 128\nStderr: fatal: x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GitRepoError error("failed", row.fields);
        EXPECT_EQ(std::string(error.what()), row.text);
        EXPECT_EQ(error.base_message(), "failed");
    }
}

TEST(GitRepoValueTypes, JsonCarriesComputedFieldsInBothKeyStyles) {
    const GitRepoStatus status{.files = {.staged = 1}, .is_merging = true};
    const json::Json snake = model_dump(status);
    EXPECT_EQ(
        snake.dump(),
        R"({"files":{"unstaged":0,"staged":1,"untracked":0,"deleted":0,"are_clean_including_untracked":false,)"
        R"("description":"1 staged change"},"is_merging":true,"is_rebasing":false,"is_cherry_picking":false,)"
        R"("is_in_intermediate_state":true,"is_clean_and_safe_to_operate_on":false})");
    const json::Json camel = model_dump(status, {.is_camel_case = true});
    EXPECT_EQ(camel.at("isInIntermediateState"), true);
    EXPECT_EQ(camel.at("isCleanAndSafeToOperateOn"), false);
    EXPECT_EQ(camel.at("files").at("areCleanIncludingUntracked"), false);
    EXPECT_EQ(model_dump_json(status), snake.dump());

    EXPECT_EQ(model_load<GitRepoStatus>(snake), status);
    EXPECT_EQ(model_load<GitRepoStatus>(camel), status);

    const GitRepoMergeResult merge{
        .is_merged = true, .was_up_to_date = true, .raw_output = "Already up to date."};
    const json::Json merge_camel = model_dump(merge, {.is_camel_case = true});
    EXPECT_EQ(merge_camel.at("description"), "already up to date");
    EXPECT_EQ(merge_camel.at("wasUpToDate"), true);
    EXPECT_EQ(model_load<GitRepoMergeResult>(merge_camel), merge);
    EXPECT_EQ(model_load<GitRepoMergeResult>(model_dump(merge)), merge);
}

TEST(GitRepoValueTypes, NegativeCountsAreRefused) {
    EXPECT_THROW(model_load<GitRepoFileStatus>(
                     json::Json::parse(R"({"unstaged":-1,"staged":0,"untracked":0,"deleted":0})")),
                 ValidationError);
}

}  // namespace drovanel
