// Artifacts that need no git, built into a local environment: the plan, the usage and the
// suggestions as their files hold them, the failures that become warnings, and the triggers.

#include "agents/common/artifacts.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace artifacts_test_detail {

using ::testing::HasSubstr;

class ArtifactFiles : public ::testing::Test {
  protected:
    ArtifactFiles() : environment_(test::make_host_folder_environment(group_)) {}

    // The text of the file the messages announce, after checking that they are only that announcement.
    std::string announced_file(const std::vector<AnyMessage>& messages, const std::string& name) {
        EXPECT_EQ(messages.size(), 1U);
        if (messages.empty()) return "";
        const auto* update = messages.back().get_if<UpdatedArtifactAgentMessage>();
        if (update == nullptr) {
            ADD_FAILURE() << "no announcement";
            return "";
        }
        EXPECT_EQ(update->artifact.name, name);
        EXPECT_FALSE(update->artifact.success.has_value());
        const auto path = artifact_file_path(update->artifact.url);
        EXPECT_TRUE(path.has_value()) << update->artifact.url;
        EXPECT_TRUE(path->starts_with("/telvo_addons/artifacts/" + name + "-")) << *path;
        return environment_->read_file(*path);
    }

    // The one failure warning of the messages.
    const WarningAgentMessage* only_warning(const std::vector<AnyMessage>& messages) {
        EXPECT_EQ(messages.size(), 1U);
        return messages.empty() ? nullptr : messages.front().get_if<WarningAgentMessage>();
    }

    ConcurrencyGroup group_{"artifact_files"};
    std::unique_ptr<LocalEnvironment> environment_;
    TaskID task_id_;
};

TEST_F(ArtifactFiles, APlanTakesTheTodosInOrderWithTheirDefaults) {
    const json::Json input = json::Json::parse(R"({"todos": [
        {"id": "1", "content": "write tests", "status": "in_progress", "priority": "high"},
        {"id": 2, "content": "ship it"},
        {}
    ]})");
    const auto messages =
        get_file_artifact_messages(ArtifactType::PLAN, *environment_, "main", task_id_, input);
    EXPECT_EQ(announced_file(messages, "PLAN"), R"({
  "object_type": "TodoListArtifact",
  "todos": [
    {
      "id": "1",
      "content": "write tests",
      "status": "in_progress",
      "priority": "high"
    },
    {
      "id": "2",
      "content": "ship it",
      "status": "pending",
      "priority": "medium"
    },
    {
      "id": "",
      "content": "",
      "status": "pending",
      "priority": "medium"
    }
  ]
})");
    EXPECT_THAT(announced_file(
                    get_file_artifact_messages(ArtifactType::PLAN, *environment_, "main", task_id_), "PLAN"),
                HasSubstr(R"("todos": [])"));
}

TEST_F(ArtifactFiles, ABadPlanOrSuggestionsOrAnUnknownNameIsOnlyAWarning) {
    struct Case {
        std::string name;
        ArtifactType artifact;
        std::optional<ToolInput> input;
        std::optional<ToolResultBlock> result;
        std::string expected_warning;
    };
    const std::vector<Case> cases{
        {"a status outside its set", ArtifactType::PLAN,
         json::Json::parse(R"({"todos": [{"id": "1", "content": "x", "status": "done"}]})"), std::nullopt,
         "Failed to create file artifact PLAN"},
        {"a priority outside its set", ArtifactType::PLAN,
         json::Json::parse(R"({"todos": [{"id": "1", "priority": "urgent"}]})"), std::nullopt,
         "Failed to create file artifact PLAN"},
        {"todos that are no list", ArtifactType::PLAN, json::Json::parse(R"({"todos": "all"})"), std::nullopt,
         "Failed to create file artifact PLAN"},
        {"a result of another tool", ArtifactType::SUGGESTIONS, std::nullopt,
         ToolResultBlock{.tool_use_id = ToolUseID("toolu_1"),
                         .tool_name = "Read",
                         .invocation_string = "Read x",
                         .content = GenericToolContent{.text = "hello"}},
         "Failed to create file artifact SUGGESTIONS"},
        {"no result at all", ArtifactType::SUGGESTIONS, std::nullopt, std::nullopt,
         "Failed to create file artifact SUGGESTIONS"},
        {"an artifact this code does not build", ArtifactType::LOGS, std::nullopt, std::nullopt,
         "Failed to create file artifact LOGS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto messages =
            get_file_artifact_messages(c.artifact, *environment_, "main", task_id_, c.input, c.result);
        const auto* warning = only_warning(messages);
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->message, c.expected_warning);
        EXPECT_TRUE(warning->error.has_value());
    }
    const auto unknown = get_file_artifact_messages(ArtifactType::LOGS, *environment_, "main", task_id_);
    ASSERT_NE(only_warning(unknown), nullptr);
    EXPECT_EQ(only_warning(unknown)->error->args.at(0).value(), "Unknown artifact name: LOGS");
}

TEST_F(ArtifactFiles, SuggestionsHoldTheCodeCheckToolsContent) {
    const ToolResultBlock result{.tool_use_id = ToolUseID("toolu_2"),
                                 .tool_name = "mcp__telvo__verify",
                                 .invocation_string = "verify",
                                 .content = TelvoCLIToolContent{}};
    EXPECT_EQ(announced_file(get_file_artifact_messages(ArtifactType::SUGGESTIONS, *environment_, "main",
                                                        task_id_, std::nullopt, result),
                             "SUGGESTIONS"),
              R"({
  "object_type": "SuggestionsArtifact",
  "content": {
    "content_type": "telvo_cli",
    "action_outputs": []
  }
})");
}

TEST_F(ArtifactFiles, UsageComesFromTheStateFileAndIsZeroWhenItSaysNothingUsable) {
    struct Case {
        std::string name;
        std::optional<std::string> state;
        std::string expected;
        bool is_parse_warning_logged;
    };
    const std::vector<Case> cases{
        {"no state file", std::nullopt, R"("cost_usd_info": 0.0,
  "token_info": 0)",
         false},
        {"both values", R"({"tokens": 1200, "cost_usd": 0.25})", R"("cost_usd_info": 0.25,
  "token_info": 1200)",
         false},
        {"only tokens", R"({"tokens": 7})", R"("cost_usd_info": 0.0,
  "token_info": 7)",
         false},
        {"no JSON", "{tokens: 12", R"("cost_usd_info": 0.0,
  "token_info": 0)",
         true},
        {"tokens of the wrong type", R"({"tokens": "many", "cost_usd": 1.5})", R"("cost_usd_info": 0.0,
  "token_info": 0)",
         true},
        {"no object", "[1, 2]", R"("cost_usd_info": 0.0,
  "token_info": 0)",
         true},
    };
    const std::string state_path = environment_->get_state_path() + "/token_and_cost_state";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.state) {
            environment_->write_file(state_path, *c.state);
        } else {
            std::filesystem::remove(environment_->to_host_path(state_path));
        }
        test::LogCapture logs;
        const auto messages =
            get_file_artifact_messages(ArtifactType::USAGE, *environment_, "main", task_id_);
        EXPECT_EQ(announced_file(messages, "USAGE"),
                  "{\n  \"object_type\": \"UsageArtifact\",\n  " + c.expected + "\n}");
        const auto logged = logs.messages();
        EXPECT_EQ(std::ranges::count(logged, "Failed to parse token state file, resetting to zero"),
                  c.is_parse_warning_logged ? 1 : 0);
    }
}

// An environment whose every file read fails with the given exception; nothing else is used.
class FailingEnvironment final : public Environment {
  public:
    FailingEnvironment(ConcurrencyGroup& group, std::function<void()> failure)
        : Environment(EnvironmentFields{
              .environment_id = "failing", .project_id = ProjectID(), .concurrency_group = group}),
          failure_(std::move(failure)) {}

    std::string read_file(const std::string&) const override {
        failure_();
        return "";
    }
    EnvironmentTypes describe() const override { throw Error("unused"); }
    std::string get_container_user() const override { throw Error("unused"); }
    std::string get_container_user_home_directory() const override { throw Error("unused"); }
    double get_file_mtime(const std::string&) const override { throw Error("unused"); }
    EnvironmentConfigTypes get_config() const override { throw Error("unused"); }
    log::FieldList get_extra_logger_context() const override { return {}; }
    ImageTypes snapshot(const UserConfig&) override { throw Error("unused"); }
    void persist(const UserConfig&) override {}
    bool is_alive() const override { return true; }
    bool exists(const std::string&) const override { return true; }
    void write_file(const std::string&, std::string_view, FileWriteMode) override {}
    void move_file(const std::string&, const std::string&) override {}
    std::string get_server_url(const std::string&) const override { throw Error("unused"); }
    void close() override {}
    void destroy(bool) override {}
    void copy_from_local(const std::filesystem::path&, const std::string&, bool) override {}
    void copy_to_local(const std::string&, const std::filesystem::path&, bool) override {}

  protected:
    std::shared_ptr<RunningProcess> run_process_in_background_impl(
        const std::vector<std::string>&, const EnvironmentProcessOptions&) override {
        throw Error("unused");
    }

  private:
    std::function<void()> failure_;
};

TEST(ArtifactFailures, EveryFailureIsAWarningAndATerminationRequestPassesThrough) {
    ConcurrencyGroup group("artifact_failures");
    struct Case {
        std::string name;
        std::function<void()> failure;
        std::string expected_warning;
    };
    const std::vector<Case> warned{
        {"the environment is gone", [] { throw ProviderError("Container abc is not running"); },
         "Failed to fetch file artifact USAGE because the environment is no longer available."},
        {"an environment failure", [] { throw EnvironmentFailure("could not read"); },
         "Failed to create file artifact USAGE"},
        {"a library's error", [] { throw std::runtime_error("bad"); },
         "Failed to create file artifact USAGE"},
        {"no std::exception", [] { throw 7; }, "Failed to create file artifact USAGE"},
    };
    for (const auto& c : warned) {
        SCOPED_TRACE(c.name);
        FailingEnvironment environment(group, c.failure);
        const auto messages = get_file_artifact_messages(ArtifactType::USAGE, environment, "main", TaskID());
        ASSERT_EQ(messages.size(), 1U);
        const auto* warning = messages[0].get_if<WarningAgentMessage>();
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->message, c.expected_warning);
        EXPECT_TRUE(warning->error.has_value());
    }

    FailingEnvironment cancelled(group, [] { throw Cancellation("shutting down"); });
    EXPECT_THROW((void)get_file_artifact_messages(ArtifactType::USAGE, cancelled, "main", TaskID()),
                 Cancellation);
    FailingEnvironment interrupted(group, [] { throw TerminationRequest("interrupt"); });
    EXPECT_THROW((void)get_file_artifact_messages(ArtifactType::USAGE, interrupted, "main", TaskID()),
                 TerminationRequest);
}

TEST(ArtifactFileText, BytesThatAreNoUtf8AreReplacedNotAFailure) {
    const std::string text = artifacts_detail::artifact_file_text(
        DiffArtifact{.committed_diff = "+caf\xe9\n", .uncommitted_diff = "", .complete_diff = ""});
    EXPECT_THAT(text, HasSubstr("\"committed_diff\": \"+caf\xef\xbf\xbd\\n\""));
}

TEST(ArtifactTriggers, EachArtifactIsDueForItsTools) {
    struct Case {
        std::string tool;
        json::Json input;
        bool diff;
        bool plan;
        bool suggestions;
    };
    const std::vector<Case> cases{
        {"Edit", json::Json::object(), true, false, false},
        {"Write", json::Json::object(), true, false, false},
        {"MultiEdit", json::Json::object(), true, false, false},
        {"Bash", {{"command", "ls"}}, true, false, false},
        {"Read", {{"file_path", "/code/a"}}, false, false, false},
        {"mcp__shell__run", {{"command", "cd /code && git cherry-pick abc123"}}, true, false, false},
        {"mcp__shell__run", {{"command", "git switch -c topic"}}, true, false, false},
        {"mcp__shell__run", {{"command", "git status && git log"}}, false, false, false},
        {"mcp__shell__run", {{"command", 3}}, false, false, false},
        {"mcp__shell__run", json::Json::array({"git commit"}), false, false, false},
        {"TodoWrite", {{"todos", json::Json::array()}}, false, true, false},
        {"TodoRead", json::Json::object(), false, false, false},
        {"mcp__telvo__verify", json::Json::object(), false, false, true},
        {"mcp__telvo_tools__run_checks", json::Json::object(), false, false, true},
        {"mcp__telvo", json::Json::object(), false, false, false},
        {"mcp__telvoish__verify", json::Json::object(), false, false, false},
        {"mcp__other__telvo", json::Json::object(), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.input.dump());
        EXPECT_EQ(should_send_diff_and_branch_name_artifacts(c.tool, c.input), c.diff);
        EXPECT_EQ(should_send_plan_artifact(c.tool), c.plan);
        EXPECT_EQ(should_send_suggestions_artifact(c.tool), c.suggestions);
    }
}

}  // namespace artifacts_test_detail
}  // namespace drovanel
