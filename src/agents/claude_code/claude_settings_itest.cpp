// Claude Code's files written into environments: the readiness hook in a local environment (whose
// paths hold a blank), the global configuration and credentials in a container of the real engine,
// and the hook at work with the control plane's readiness script.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/claude_code/claude_settings.hpp"
#include "core/processes/running_process.hpp"
#include "providers/common/tool_readiness.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace claude_settings_itest_detail {

namespace fs = std::filesystem;
using json::Json;
using ::testing::HasSubstr;

constexpr Seconds kCommandTimeout{60.0};

class ToolReadinessHookInLocalEnvironment : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }
    void SetUp() override { group_->enter(); }
    void TearDown() override {
        environment_.reset();
        group_->exit();
    }

    std::string settings_path() const {
        return environment_->get_container_user_home_directory() + "/.claude/settings.json";
    }

    std::shared_ptr<ConcurrencyGroup> group_ = std::make_shared<ConcurrencyGroup>("claude_settings_itest");
    std::unique_ptr<LocalEnvironment> environment_ = test::make_host_folder_environment(*group_);
};

TEST_F(ToolReadinessHookInLocalEnvironment, WritesTheHookWhoseMarkerArgumentSurvivesTheShell) {
    configure_tool_readiness_hook(*environment_);
    configure_tool_readiness_hook(*environment_, 30);
    const Json settings = Json::parse(environment_->read_file(settings_path()));
    const Json& entries = settings["hooks"]["PreToolUse"];
    ASSERT_EQ(entries.size(), 1u) << settings.dump();
    EXPECT_EQ(entries[0]["hooks"][0]["env"]["DROVANEL_TOOL_READINESS_TIMEOUT"], "30");
    // Indented by 2, as the user would write it.
    EXPECT_THAT(environment_->read_file(settings_path()),
                HasSubstr("{\n  \"hooks\": {\n    \"PreToolUse\": [\n"));

    // The local environment's marker lies in the data folder, whose name holds a blank: the
    // argument must reach the script whole, as the shell Claude Code runs the hook in splits it.
    const std::string marker = environment_->to_host_path(std::string(kReadyFile));
    ASSERT_THAT(marker, HasSubstr(" "));
    const std::string command = entries[0]["hooks"][0]["command"];
    const std::string script = std::string(kToolReadinessScript) + " ";
    ASSERT_TRUE(command.starts_with(script)) << command;
    const auto printed = run_blocking({"sh", "-c", "printf '%s|' " + command.substr(script.size())},
                                      {.timeout = kCommandTimeout});
    EXPECT_EQ(printed.stdout, marker + "|");
}

TEST_F(ToolReadinessHookInLocalEnvironment, AnInvalidSettingsFileFailsTheSetUpAndStaysAsItWas) {
    struct Case {
        std::string name;
        std::string content;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no JSON", "{\"hooks\": ", "is not valid JSON"},
        {"hooks of the wrong type", R"({"hooks": ["x"]})", "Expected hooks to be a dict, got list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment_->write_file(settings_path(), c.content);
        try {
            configure_tool_readiness_hook(*environment_);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
        EXPECT_EQ(environment_->read_file(settings_path()), c.content);
    }
}

// ---- in a container ----

class ClaudeFilesInContainer : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    // "<octal mode> <owner> <line count>" of the file, read inside the container.
    std::string stat_in_container(const std::string& path) {
        return (*container_)
            ->run_process_to_completion(
                {"sh", "-c", "printf '%s %s ' $(stat -c '%a %U' \"$1\"); wc -l <\"$1\"", "sh", path},
                {.run_as_root = true})
            .stdout;
    }

    std::unique_ptr<test::TestDockerEnvironment> container_;
};

TEST_F(ClaudeFilesInContainer,
       CredentialsAndConfigurationArePrivateAndAKeyEmptiesEarlierSubscriptionCredentials) {
    container_ = std::make_unique<test::TestDockerEnvironment>();
    DockerEnvironment& environment = **container_;
    const std::string home = environment.get_container_user_home_directory();
    const std::string credentials = home + "/.claude/.credentials.json";
    const std::string config = home + "/.claude.json";
    // No host file: the template. The program's own home comes back after the test, for the suites
    // that run after this one in the same process.
    const test::TempDir host_home;
    const test::ScopedEnvironment home_variable{{"HOME", host_home.path().string()}};

    const ClaudeOauthCredentials oauth{.access_token = Secret("sk-ant-oat01-in-container"),
                                       .refresh_token = Secret("sk-ant-ort01-real"),
                                       .expires_at_unix_ms = 1750000000000,
                                       .scopes = {"user:inference"},
                                       .subscription_type = "pro"};
    populate_claude_settings(environment, oauth);
    EXPECT_EQ(environment.read_file(credentials), oauth.convert_to_claude_code_credentials_json());
    // One line (no line break at all), owned by the container user, readable by it alone.
    EXPECT_EQ(stat_in_container(credentials), "600 drovanel 0\n");
    EXPECT_EQ(stat_in_container(config), "600 drovanel 0\n");
    EXPECT_EQ(Json::parse(environment.read_file(config))["customApiKeyResponses"]["approved"], Json::array());

    populate_claude_settings(environment, AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-short-key")});
    EXPECT_EQ(environment.read_file(credentials), "");
    EXPECT_EQ(stat_in_container(credentials), "600 drovanel 0\n");
    EXPECT_EQ(Json::parse(environment.read_file(config))["customApiKeyResponses"]["approved"],
              Json::array({"sk-ant-short-key"}));
    // No temporary file stays behind.
    EXPECT_FALSE(environment.exists(credentials + ".tmp"));
    EXPECT_FALSE(environment.exists(config + ".tmp"));
}

// The hook this module writes, run as Claude Code runs it before a tool (its command through the
// shell, with its environment), against the control plane's readiness script and the environment's
// readiness machinery.
TEST_F(ClaudeFilesInContainer, TheReadinessHookHoldsEveryToolUntilTheEnvironmentIsReady) {
    container_ = std::make_unique<test::TestDockerEnvironment>(ServerPortByName{}, true);
    DockerEnvironment& environment = **container_;
    // The readiness machinery writes its marker as the container user; in the images of this engine
    // /telvo_addons belongs to root, as the wrapper image's set-up leaves it.
    environment.run_process_to_completion({"chown", environment.get_container_user(), "/telvo_addons"},
                                          {.run_as_root = true});
    ToolReadinessManager readiness(environment);
    const auto run_tool = [&] {
        const Json settings = Json::parse(environment.read_file(
            environment.get_container_user_home_directory() + "/.claude/settings.json"));
        const Json& hook = settings["hooks"]["PreToolUse"].back()["hooks"][0];
        std::map<std::string, Secret> variables;
        for (const auto& [name, value] : hook["env"].items())
            variables[name] = Secret(value.get<std::string>());
        return environment.run_process_in_background(
            {"sh", "-c", hook["command"].get<std::string>() + " && echo tool-ran"}, {.secrets = variables});
    };

    readiness.remove_ready_marker();
    readiness.add_blockers({ToolReadinessBlocker::REPO_SYNCED});
    configure_tool_readiness_hook(environment);
    const auto held = run_tool();
    ASSERT_TRUE(test::wait_until([&] { return held->read_stderr().find("waiting for") != std::string::npos; },
                                 std::chrono::seconds(60)))
        << held->read_stderr();
    EXPECT_FALSE(held->is_finished());
    readiness.clear_blocker(ToolReadinessBlocker::REPO_SYNCED);
    EXPECT_EQ(held->wait(kCommandTimeout), 0) << held->read_stderr();
    EXPECT_EQ(held->read_stdout(), "tool-ran\n");

    // Never ready: the hook's own time-out refuses the tool (status 2, which Claude Code shows).
    readiness.remove_ready_marker();
    configure_tool_readiness_hook(environment, 1);
    const auto refused = run_tool();
    EXPECT_EQ(refused->wait(kCommandTimeout), 2);
    EXPECT_THAT(refused->read_stderr(), HasSubstr("not ready after 1 s"));
    EXPECT_EQ(refused->read_stdout(), "");
}

}  // namespace claude_settings_itest_detail
}  // namespace drovanel
