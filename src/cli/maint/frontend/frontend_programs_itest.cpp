#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/process_env.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"
#include "web/server/routes.hpp"

namespace drovanel::maint {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// npm kept to this machine: its registry a dead loopback port, no audit, fund or update checks,
// so that a stray request fails at once.
ProcessEnv npm_env(const std::filesystem::path& home) {
    ProcessEnv env = current_process_env();
    env["npm_config_registry"] = "http://127.0.0.1:9/";
    env["npm_config_audit"] = "false";
    env["npm_config_fund"] = "false";
    env["npm_config_update_notifier"] = "false";
    env["npm_config_cache"] = (home / "npm-cache").string();
    env["HOME"] = home.string();
    return env;
}

// A repository with a frontend that has no dependencies: its scripts print their arguments, its
// install records itself, one script fails.
class FrontendProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::isolate_git_config();
        test::init_repo(repo());
        test::write_text(frontend() / "package.json", R"({
  "name": "fixture-frontend",
  "version": "0.0.0",
  "private": true,
  "scripts": {
    "preinstall": "node record.js",
    "show": "node show.js",
    "fail": "node -e \"process.exit(3)\""
  }
}
)");
        test::write_text(frontend() / "record.js",
                         "require('fs').appendFileSync(__dirname + '/../../installs.log', 'install\\n');\n");
        test::write_text(frontend() / "show.js",
                         "console.log('ARGS ' + JSON.stringify(process.argv.slice(2)));\n");
        test::write_text(frontend() / ".nvmrc", trimmed_node_version() + "\n");
        test::write_text(frontend() / "src" / "a.ts", "export const a = 1;\n");
        test::write_text(frontend() / "src" / "b.vue", "<template></template>\n");
        test::write_text(repo() / "outside.ts", "x\n");
        std::filesystem::create_directories(folder_.path() / "home");
    }

    static std::string trimmed_node_version() {
        std::string version = run_blocking({"node", "--version"}).stdout;
        while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
        return version;
    }

    std::filesystem::path repo() const { return folder_.path() / "repo"; }
    std::filesystem::path frontend() const { return repo() / "drovanel" / "frontend"; }
    std::string installs() const { return test::read_file(repo() / "installs.log"); }

    FinishedProcess run(const char* program, const std::vector<std::string>& arguments,
                        const std::filesystem::path& cwd, ProcessEnv env) const {
        std::vector<std::string> command{program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_blocking(command, {.is_checked = false, .timeout = Seconds(120), .cwd = cwd, .env = env});
    }
    FinishedProcess npm_run(const std::vector<std::string>& arguments) const {
        return run(DROVANEL_NPM_RUN_PROGRAM, arguments, repo(), npm_env(folder_.path() / "home"));
    }

    test::TempDir folder_;
};

TEST_F(FrontendProgramsTest, ScriptRunsWithItsArgumentsAfterTheInstall) {
    const FinishedProcess result = npm_run({"show", "one", "two words"});
    EXPECT_EQ(result.returncode, 0) << result.stderr;
    EXPECT_THAT(result.stdout, HasSubstr(R"(ARGS ["one","two words"])"));
    EXPECT_EQ(installs(), "install\n");

    const FinishedProcess skipped = npm_run({"--skip-install", "show", "three"});
    EXPECT_EQ(skipped.returncode, 0) << skipped.stderr;
    EXPECT_THAT(skipped.stdout, HasSubstr(R"(ARGS ["three"])"));
    EXPECT_EQ(installs(), "install\n");
}

TEST_F(FrontendProgramsTest, RebasePathsMakesPathArgumentsRelativeToTheFrontend) {
    struct Row {
        std::string name;
        std::filesystem::path cwd;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"a file below, from the root", repo(), {"drovanel/frontend/src/a.ts"}, R"(["src/a.ts"])"},
        {"a file below, from a sub-folder", repo() / "drovanel", {"frontend/src/b.vue"}, R"(["src/b.vue"])"},
        {"a file outside", repo(), {"outside.ts"}, R"(["../../outside.ts"])"},
        {"an option left alone", repo(), {"--", "-x", "drovanel/frontend/src"}, R"(["-x","src"])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments = {"--skip-install", "show", "--rebase-paths"};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        const FinishedProcess result =
            run(DROVANEL_NPM_RUN_PROGRAM, arguments, row.cwd, npm_env(folder_.path() / "home"));
        EXPECT_EQ(result.returncode, 0) << result.stderr;
        EXPECT_THAT(result.stdout, HasSubstr("ARGS " + row.expected));
    }
    const FinishedProcess plain = npm_run({"--skip-install", "show", "drovanel/frontend/src/a.ts"});
    EXPECT_THAT(plain.stdout, HasSubstr(R"(ARGS ["drovanel/frontend/src/a.ts"])"));
}

TEST_F(FrontendProgramsTest, HelpAnywhereSkipsTheInstall) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"show", "--help"}, {"show", "one", "-h"}, {"--help"}}) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        const FinishedProcess result = npm_run(arguments);
        EXPECT_EQ(result.returncode, 0) << result.stderr;
    }
    EXPECT_FALSE(std::filesystem::exists(repo() / "installs.log"));
    // npm's own help for the script, and the program's, which names each command's npm command.
    EXPECT_THAT(npm_run({"show", "--help"}).stdout, HasSubstr("npm run"));
    const std::string help = npm_run({"--help"}).stdout;
    EXPECT_THAT(help, HasSubstr("Runs `npm run show`."));
    EXPECT_THAT(help, HasSubstr("Runs `npm install`."));
    EXPECT_THAT(help, HasSubstr("Runs `npm uninstall`."));
}

TEST_F(FrontendProgramsTest, MismatchedNvmrcStopsBeforeAnything) {
    test::write_text(frontend() / ".nvmrc", "v1.2.3\n");
    const FinishedProcess result = npm_run({"show", "one"});
    EXPECT_EQ(result.returncode, 1);
    EXPECT_THAT(result.stderr,
                HasSubstr("Node version mismatch: expected v1.2.3 got " + trimmed_node_version() +
                          ". Install the correct version with: nvm install v1.2.3 && nvm use "
                          "v1.2.3"));
    EXPECT_THAT(result.stdout, Not(HasSubstr("ARGS")));
    EXPECT_FALSE(std::filesystem::exists(repo() / "installs.log"));
    const FinishedProcess unchecked =
        npm_run({"--skip-install", "show", "--no-is-auto-verifying-node", "one"});
    EXPECT_EQ(unchecked.returncode, 0) << unchecked.stderr;
}

TEST_F(FrontendProgramsTest, FailingScriptEndsWith255UnlessFailuresAreAllowed) {
    const FinishedProcess failed = npm_run({"--skip-install", "fail", "x"});
    EXPECT_EQ(failed.returncode, 255);
    EXPECT_THAT(failed.stderr, HasSubstr("Command 'npm run fail x' failed with exit code 3"));
    const FinishedProcess allowed = npm_run({"--skip-install", "fail", "--allow-failures"});
    EXPECT_EQ(allowed.returncode, 0);
    const FinishedProcess unknown = npm_run({"--skip-install", "nonesuch"});
    EXPECT_EQ(unknown.returncode, 2);
    EXPECT_THAT(unknown.stderr, HasSubstr("No such command 'nonesuch'"));
}

class LintPrepTest : public FrontendProgramsTest {
  protected:
    void SetUp() override {
        FrontendProgramsTest::SetUp();
        // nvm downloads Node builds, so it cannot be installed here: this one records its calls.
        test::write_text(
            nvm_dir() / "nvm.sh",
            "nvm() { printf '%s|' \"$@\" >> \"$NVM_DIR/calls.log\"; echo >> \"$NVM_DIR/calls.log\"; }\n");
    }
    std::filesystem::path nvm_dir() const { return folder_.path() / "nvm"; }
    FinishedProcess lint_prep(const std::vector<std::string>& arguments,
                              const std::filesystem::path& nvm) const {
        ProcessEnv env = npm_env(folder_.path() / "home");
        env["NVM_DIR"] = nvm.string();
        return run(DROVANEL_LINT_PREP_PROGRAM, arguments, repo(), env);
    }
};

TEST_F(LintPrepTest, ListsTheFilesToLintAfterNvmAndTheInstall) {
    struct Row {
        std::string name;
        std::vector<std::string> arguments;
        std::string listing;
    };
    const std::vector<Row> rows = {
        {"every frontend source",
         {},
         "\nESLint will process 4 files:\n  record.js\n  show.js\n  src/a.ts\n  src/b.vue\n"},
        {"arguments sorted, outside ones dropped",
         {"drovanel/frontend/src/b.vue", "outside.ts", "drovanel/frontend/src/a.ts"},
         "\nESLint will process 2 files:\n  src/a.ts\n  src/b.vue\n"},
        {"nothing below the frontend", {"outside.ts"}, "\nNo frontend files to lint.\n"},
    };
    const std::string version = trimmed_node_version();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const FinishedProcess result = lint_prep(row.arguments, nvm_dir());
        EXPECT_EQ(result.returncode, 0) << result.stderr;
        EXPECT_TRUE(result.stdout.starts_with("=== ESLint Pre-processing ===\n")) << result.stdout;
        EXPECT_TRUE(result.stdout.ends_with(row.listing + "=== Pre-processing complete ===\n"))
            << result.stdout;
    }
    const std::string calls = fmt::format("install|{0}|\nuse|{0}|\n", version);
    EXPECT_EQ(test::read_file(nvm_dir() / "calls.log"), calls + calls + calls);
    EXPECT_EQ(installs(), "install\ninstall\ninstall\n");
}

TEST_F(LintPrepTest, HostileNvmrcRunsNothing) {
    const std::string hostile = "20\"; touch pwned-1; $(touch pwned-2) `touch pwned-3`";
    test::write_text(frontend() / ".nvmrc", hostile + "\n");
    const FinishedProcess result = lint_prep({}, nvm_dir());
    EXPECT_EQ(result.returncode, 0) << result.stderr;
    for (const char* name : {"pwned-1", "pwned-2", "pwned-3"}) {
        EXPECT_FALSE(std::filesystem::exists(frontend() / name)) << name;
        EXPECT_FALSE(std::filesystem::exists(repo() / name)) << name;
    }
    EXPECT_EQ(test::read_file(nvm_dir() / "calls.log"), "install|" + hostile + "|\nuse|" + hostile + "|\n");
}

TEST_F(LintPrepTest, WithoutNvmItWarnsAndContinues) {
    std::filesystem::create_directories(folder_.path() / "empty-nvm");
    const FinishedProcess result = lint_prep({"outside.ts"}, folder_.path() / "empty-nvm");
    EXPECT_EQ(result.returncode, 0) << result.stderr;
    const std::string version = trimmed_node_version();
    EXPECT_THAT(result.stdout, HasSubstr("Warning: nvm install " + version + " failed"));
    EXPECT_THAT(result.stdout, HasSubstr("Warning: nvm use " + version + " failed"));
    EXPECT_THAT(result.stdout, HasSubstr("  Continuing anyway...\n"));
    EXPECT_EQ(installs(), "install\n");

    test::write_text(frontend() / "record.js", "process.exit(4);\n");
    const FinishedProcess failed = lint_prep({}, nvm_dir());
    EXPECT_EQ(failed.returncode, 1);
    EXPECT_THAT(failed.stdout, Not(HasSubstr("Pre-processing complete")));
}

TEST(FixApiTypesProgramTest, RewritesTheFileAndLeavesOneWithoutOutputTypesAlone) {
    const test::TempDir folder;
    test::write_text(folder.path() / "types.gen.ts", "export type TaskOutput = {\n  id: string;\n};\n");
    const std::string plain = "export type Task = {\r\n  id: string;\r\n};";
    test::write_text(folder.path() / "plain.ts", plain);
    const auto before = std::filesystem::last_write_time(folder.path() / "plain.ts");
    const FinishedProcess fixed =
        run_blocking({DROVANEL_FIX_API_TYPES_PROGRAM}, {.is_checked = false, .cwd = folder.path()});
    EXPECT_EQ(fixed.returncode, 0) << fixed.stderr;
    EXPECT_EQ(fixed.stdout, "Fixing Typescript types for Drovanel web API...\n" +
                                std::filesystem::canonical(folder.path() / "types.gen.ts").string() + "\n");
    EXPECT_EQ(test::read_file(folder.path() / "types.gen.ts"),
              "export type TaskOutput = {\n  id: string;\n};\n\nexport type Task = TaskOutput;\n");
    const FinishedProcess unchanged = run_blocking({DROVANEL_FIX_API_TYPES_PROGRAM, "plain.ts"},
                                                   {.is_checked = false, .cwd = folder.path()});
    EXPECT_EQ(unchanged.returncode, 0) << unchanged.stderr;
    EXPECT_EQ(test::read_file(folder.path() / "plain.ts"), plain);
    EXPECT_EQ(std::filesystem::last_write_time(folder.path() / "plain.ts"), before);
}

TEST(ExportApiSchemaProgramTest, TheDocumentPassesAnOpenApiValidator) {
    const test::TempDir folder;
    const FinishedProcess exported =
        run_blocking({DROVANEL_EXPORT_API_SCHEMA_PROGRAM}, {.is_checked = false, .cwd = folder.path()});
    ASSERT_EQ(exported.returncode, 0) << exported.stderr;
    const auto file = std::filesystem::canonical(folder.path() / "drovanel_schema.json");
    EXPECT_EQ(exported.stdout, "Generating JSON schema for drovanel web API...\n" + file.string() + "\n");
    const std::string text = test::read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"openapi\": \"3.1.0\",\n")) << text.substr(0, 80);
    const json::Json document = json::Json::parse(text);
    EXPECT_EQ(document["info"]["title"], web::APP.title());

    const FinishedProcess installed =
        run_blocking({"bash", DROVANEL_REDOCLY_SCRIPT, "path"}, {.is_checked = false});
    ASSERT_EQ(installed.returncode, 0)
        << "the OpenAPI validator is not installed (scripts/redocly.sh install): " << installed.stderr;
    std::string redocly_folder = installed.stdout;
    while (!redocly_folder.empty() && redocly_folder.back() == '\n') redocly_folder.pop_back();
    ProcessEnv env = current_process_env();
    // The validator kept to this machine: no telemetry, no update check, a dead proxy for anything else.
    env["REDOCLY_TELEMETRY"] = "off";
    env["REDOCLY_SUPPRESS_UPDATE_NOTICE"] = "true";
    env["HTTPS_PROXY"] = env["HTTP_PROXY"] = env["https_proxy"] = env["http_proxy"] = "http://127.0.0.1:9";
    const FinishedProcess lint =
        run_blocking({redocly_folder + "/bin/redocly", "lint", file.string()},
                     {.is_checked = false, .timeout = Seconds(120), .cwd = folder.path(), .env = env});
    EXPECT_EQ(lint.returncode, 0) << lint.stdout << lint.stderr;
}

}  // namespace
}  // namespace drovanel::maint
