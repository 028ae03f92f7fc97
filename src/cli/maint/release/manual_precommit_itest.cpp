// `drovanel_release manual-precommit` in a repository whose local hooks record their runs, one of
// them failing.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/processes/running_process.hpp"
#include "core/utils/process_env.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::maint {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kHooks = R"(repos:
  - repo: local
    hooks:
      - id: stage-check
        name: stage check
        entry: bash hooks/record.sh stage
        language: system
        stages: [commit]
      - id: tsc
        name: tsc
        entry: bash hooks/record.sh tsc-failing
        language: system
        stages: [manual]
      - id: eslint-lint
        name: eslint
        entry: bash hooks/record.sh eslint
        language: system
        stages: [manual]
)";

class ManualPrecommit : public ::testing::Test {
  protected:
    void SetUp() override {
        test::isolate_git_config();
        test::init_repo(repo());
        test::write_text(repo() / ".pre-commit-config.yaml", std::string(kHooks));
        // Each run appends "<name>: <files>"; the tsc one then fails.
        test::write_text(repo() / "hooks/record.sh",
                         "name=$1; shift\necho \"$name: $*\" >> \"$HOOK_LOG\"\n"
                         "[ \"$name\" != tsc-failing ]\n");
        test::write_text(repo() / "drovanel/frontend/package.json",
                         R"({"name": "f", "version": "0.0.0", "private": true,
 "scripts": {"generate-api": "node -e \"require('fs').appendFileSync(process.env.HOOK_LOG, 'generate-api\\n')\""}}
)");
        test::write_text(repo() / "drovanel/frontend/.nvmrc", run_blocking({"node", "--version"}).stdout);
        test::write_text(repo() / "modified.txt", "one\n");
        test::write_text(repo() / "branch.txt", "one\n");
        test::git(repo(), {"add", "."});
        test::git(repo(), {"commit", "-qm", "hooks"});
        test::git(repo(), {"branch", "-M", "main"});
        test::git(repo(), {"checkout", "-qb", "feature"});
        test::write_text(repo() / "branch.txt", "two\n");
        test::git(repo(), {"commit", "-qam", "on the branch"});
        test::write_text(repo() / "modified.txt", "two\n");
    }

    std::filesystem::path repo() const { return folder_.path() / "repo"; }
    std::filesystem::path log() const { return folder_.path() / "hooks.log"; }

    FinishedProcess run() const {
        ProcessEnv env = current_process_env();
        env["HOOK_LOG"] = log().string();
        env["PRE_COMMIT_HOME"] = (folder_.path() / "pre-commit").string();
        // npm kept to this machine.
        env["npm_config_registry"] = "http://127.0.0.1:9/";
        env["npm_config_audit"] = "false";
        env["npm_config_fund"] = "false";
        env["npm_config_update_notifier"] = "false";
        env["npm_config_cache"] = (folder_.path() / "npm-cache").string();
        return run_blocking(
            {DROVANEL_RELEASE_PROGRAM, "manual-precommit"},
            {.is_checked = false, .timeout = Seconds(300), .cwd = repo() / "drovanel", .env = env});
    }

    test::TempDir folder_;
};

TEST_F(ManualPrecommit, EveryStepRunsAfterAFailingHook) {
    const FinishedProcess result = run();
    EXPECT_EQ(result.returncode, 1) << result.stdout << result.stderr;
    EXPECT_THAT(result.stderr,
                HasSubstr("\x1b[31mSome checks failed. Please review the output above.\x1b[0m\n"));
    EXPECT_EQ(test::read_file(log()),
              "generate-api\n"
              "stage: modified.txt\n"
              "tsc-failing: modified.txt\n"
              "eslint: modified.txt\n"
              "stage: branch.txt\n"
              "tsc-failing: branch.txt\n"
              "eslint: branch.txt\n");
    // The branch's runs left the uncommitted edit as it was.
    EXPECT_EQ(test::read_file(repo() / "modified.txt"), "two\n");
}

TEST_F(ManualPrecommit, PassingHooksEndWithStatusZero) {
    test::write_text(repo() / "hooks/record.sh", "name=$1; shift\necho \"$name: $*\" >> \"$HOOK_LOG\"\n");
    test::git(repo(), {"commit", "-qm", "passing", "hooks/record.sh"});
    const FinishedProcess result = run();
    EXPECT_EQ(result.returncode, 0) << result.stdout << result.stderr;
    EXPECT_THAT(result.stderr, Not(HasSubstr("Some checks failed")));
}

}  // namespace
}  // namespace drovanel::maint
