// The process manager over the real Claude Code program in a container of the agents image, its
// model answered by the stand-in on the container's loopback, whose recorded requests tell what
// each run sent: the request lifecycle of chats, commands and compactions, session resumption and
// roll-back, interrupts at each moment of a run, and stops. Its MCP server is the control plane's
// telvo-cli.sh stand-in.

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/claude_code/claude_process_manager.hpp"
#include "agents/claude_code/claude_session_files.hpp"
#include "agents/claude_code/claude_settings.hpp"
#include "agents/wrapper/default_agent_wrapper.hpp"
#include "core/models/json.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "test_support/agent_program_test.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/messages.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace claude_process_manager_itest_detail {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace test::stand_in;

constexpr auto kRunLimit = std::chrono::seconds(60);

using test::Completion;

class ManagerWithClaudeCode : public test::AgentProgramTest {
  protected:
    // The control plane's telvo-cli.sh is the MCP server Claude Code's settings name.
    ManagerWithClaudeCode() : AgentProgramTest({.with_control_plane = true, .run_limit = kRunLimit}) {}
    void SetUp() override {
        AgentProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        in_container(
            "mkdir -p /telvo_addons/state /telvo_addons/artifacts /telvo_addons/images && chown -R "
            "drovanel: /telvo_addons && ln -sf /telvo/bin/telvo-cli.sh /usr/local/bin/telvo-cli.sh",
            true);
        populate_claude_settings(environment(),
                                 AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-stand-in")});
        std::map<std::string, Secret> secrets{{"ANTHROPIC_API_KEY", Secret("sk-ant-stand-in")}};
        for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
            const auto equals = variable.find('=');
            secrets[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
        }
        secrets_->assign(secrets);
        manager_ = std::make_unique<ClaudeProcessManager>(manager_fields());
    }
    void TearDown() override {
        manager_.reset();
        AgentProgramTest::TearDown();
    }

    // The stand-in's next replies, after those the requests so far used up.
    void script(const Json& replies) {
        Json all = Json::array();
        for (std::size_t i = 0; i < stand_in_->requests().size(); ++i)
            all.push_back(reply(Json::array({text("used")})));
        for (const Json& next : replies) all.push_back(next);
        stand_in_->script(all);
    }

    static AnyMessage chat(const std::string& text, std::optional<LLMModel> model = std::nullopt) {
        ChatInputUserMessage message;
        message.text = text;
        message.model_name = model;
        return message;
    }

    std::unique_ptr<ClaudeProcessManager> manager_;
};

TEST_F(ManagerWithClaudeCode, ChatsResumeTheirSessionAreRefusedWhileBusyAndRollBackFromABrokenLog) {
    script(Json::array({reply(Json::array({text("Hello there.")}))}));
    const AnyMessage first = chat("Say hi");
    manager_->process_input_message(first);
    const Completion first_run = until_completion(first);
    EXPECT_THAT(first_run.described, ElementsAre("RequestStartedAgentMessage",
                                                 MatchesRegex(std::string(test::kControlPlaneMcpLine)),
                                                 "block msg_stand_in_1: text Hello there.", "artifact USAGE",
                                                 "RequestSuccessAgentMessage"));
    EXPECT_EQ(state("user_instructions_" + first.base().message_id.str() + ".txt"), "Say hi");
    const std::optional<std::string> first_session = state("session_id");
    ASSERT_TRUE(first_session.has_value());
    EXPECT_EQ(state("validated_session_id"), std::nullopt);
    // The stand-in's usage of the reply: 12 in, 7 out.
    const Json usage = Json::parse(state("token_and_cost_state").value_or("null"));
    EXPECT_EQ(usage["tokens"], 19) << usage.dump();
    EXPECT_GT(usage["cost_usd"].get<double>(), 0.0) << usage.dump();
    // The system text reaches the model with the task's own prompt.
    EXPECT_THAT(request_body(0), HasSubstr("Answer briefly."));

    // A changed prompt (a new manager, as after a restart) reaches the model on the resume too.
    manager_.reset();
    AgentProcessManagerFields fields = manager_fields();
    fields.system_prompt = "Answer at length.";
    manager_ = std::make_unique<ClaudeProcessManager>(std::move(fields));

    // A held reply keeps the second request busy.
    Json held = reply(Json::array({text("Again, hello.")}));
    held["hold_until"] = "/tmp/release-second";
    script(Json::array({held}));
    const AnyMessage second = chat("Say hi again");
    manager_->process_input_message(second);
    wait_for_requests(2);
    try {
        manager_->process_input_message(chat("Too soon"));
        ADD_FAILURE() << "a busy manager took a request";
    } catch (const IllegalOperationError& error) {
        EXPECT_STREQ(error.what(), "Cannot process new message while last message is still being processed");
    }
    environment().write_file("/tmp/release-second", "");
    EXPECT_EQ(until_completion(second).described.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(state("validated_session_id"), first_session);
    // Resumed: the second request carries the first turn, and the prompt of now.
    EXPECT_THAT(request_body(1), HasSubstr("Hello there."));
    EXPECT_THAT(request_body(1), HasSubstr("Answer at length."));
    EXPECT_THAT(request_body(1), Not(HasSubstr("Answer briefly.")));

    // A command kept out of the context runs without Claude Code.
    CommandInputUserMessage command;
    command.text = "echo kept-out > /tmp/command-ran";
    command.is_included_in_context = false;
    manager_->process_input_message(command);
    EXPECT_EQ(until_completion(command).described.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(in_container("cat /tmp/command-ran"), "kept-out\n");
    EXPECT_EQ(stand_in_->requests().size(), 2U);

    // A model Claude Code cannot run fails only its request.
    const AnyMessage codex = chat("Use codex", LLMModel::CODEX);
    manager_->process_input_message(codex);
    const Completion codex_run = until_completion(codex);
    EXPECT_EQ(codex_run.described.back(), "RequestFailureAgentMessage");
    EXPECT_THAT(codex_run.completion, HasSubstr("CODEX"));
    EXPECT_EQ(manager_->get_exception_if_exists(), nullptr);

    // A log with a malformed line is not resumed: the run goes back to the validated session. The
    // broken session is a copy of the first with its reply changed, so the model's request tells
    // which log was resumed. The manager keeps its ids in memory: a new one, as after a restart,
    // reads them from the files.
    const std::string logs = environment().get_claude_jsonl_path();
    const std::string broken = "0e6d1c52-7a3b-4c1e-9f00-b40c3e5d2a17";
    in_container("sed -e 's/" + *first_session + "/" + broken + "/g' -e 's/Hello there./Forged reply./g' " +
                 logs + "/" + *first_session + ".jsonl > " + logs + "/" + broken +
                 ".jsonl && sed -i '1i {not json' " + logs + "/" + broken + ".jsonl");
    environment().write_file(environment().get_state_path() + "/session_id", broken);
    manager_.reset();
    manager_ = std::make_unique<ClaudeProcessManager>(manager_fields());
    script(Json::array({reply(Json::array({text("Back again.")}))}));
    const AnyMessage third = chat("Where were we");
    manager_->process_input_message(third);
    const Completion third_run = until_completion(third);
    EXPECT_THAT(third_run.described, Contains("warning: " + std::string(kRollBackWarning)));
    EXPECT_EQ(third_run.described.back(), "RequestSuccessAgentMessage");
    EXPECT_THAT(request_body(2), HasSubstr("Hello there."));
    EXPECT_THAT(request_body(2), Not(HasSubstr("Forged reply.")));
    EXPECT_EQ(state("validated_session_id"), first_session);

    // Compaction summarises the current session.
    script(Json::array({reply(Json::array({text("<summary>The user said hi.</summary>")}))}));
    CompactTaskUserMessage compact;
    manager_->process_compact_message(compact);
    const Completion compacted = until_completion(compact);
    EXPECT_THAT(compacted.described, Contains(HasSubstr("summary: ")));
    EXPECT_EQ(compacted.described.back(), "RequestSuccessAgentMessage");
}

// The instructions reach `claude` through their file byte for byte, whether the run's own script
// writes it from a variable or, for a text no variable may hold, an exec of its own does.
TEST_F(ManagerWithClaudeCode, TheInstructionsFileHoldsTheTextExactly) {
    struct Row {
        std::string name;
        std::string text;
    };
    const std::vector<Row> rows{
        {"shell characters", "-n 'quoted' \"double\" $HOME `id` %s %d \\ \\n *\n\n"},
        {"lines and non-ASCII", "line one\r\nzwei \xc3\xa9t\xc3\xa9 \xe2\x9c\x93\n\n\n"},
        {"too big for a variable", std::string(200 * 1024, 'x') + "\nend"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script(Json::array({reply(Json::array({text("Read.")}))}));
        const AnyMessage message = chat(row.text);
        manager_->process_input_message(message);
        EXPECT_EQ(until_completion(message).described.back(), "RequestSuccessAgentMessage");
        EXPECT_EQ(environment().read_file(environment().get_state_path() + "/user_instructions_" +
                                          message.base().message_id.str() + ".txt"),
                  row.text);
    }
    EXPECT_EQ(in_container("ls -A " + environment().get_state_path() + " | grep -c 'tmp$' || true"), "0\n");
}

// The ids of the tool uses and of the tool results in a model request's messages.
std::pair<std::set<std::string>, std::set<std::string>> tool_ids(const Json& body) {
    std::set<std::string> uses;
    std::set<std::string> results;
    for (const Json& message : body["messages"]) {
        if (!message["content"].is_array()) continue;
        for (const Json& block : message["content"]) {
            if (block.value("type", "") == "tool_use") uses.insert(block["id"].get<std::string>());
            if (block.value("type", "") == "tool_result")
                results.insert(block["tool_use_id"].get<std::string>());
        }
    }
    return {uses, results};
}

TEST_F(ManagerWithClaudeCode, InterruptsEndTheRunAndLeaveAResumableSession) {
    // Nothing running: the interrupt completes at once, without a warning.
    const AnyMessage idle = InterruptProcessUserMessage{};
    manager_->interrupt_current_message(idle);
    EXPECT_THAT(until_completion(idle).described,
                ElementsAre("RequestStartedAgentMessage", "RequestSuccessAgentMessage"));

    // During a user command, before Claude Code starts: the interrupt cannot be made safe.
    script(Json::array({reply(Json::array({text("Command seen.")}))}));
    CommandInputUserMessage command;
    command.text = "sleep 7; echo slept";
    command.is_included_in_context = true;
    manager_->process_input_message(command);
    const AnyMessage early = InterruptProcessUserMessage{};
    manager_->interrupt_current_message(early);
    const Completion early_run = until_completion(early);
    EXPECT_THAT(early_run.described, Contains("warning: Failed to interrupt agent safely"));
    EXPECT_THAT(early_run.completion, Not(HasSubstr("Failure")));
    EXPECT_EQ(until_completion(command).described.back(), "RequestSuccessAgentMessage");

    // During a held reply after a tool call: the run ends and the session log stays resumable.
    Json held = reply(Json::array({text("Never sent.")}));
    held["hold_until"] = "/tmp/never";
    const std::size_t first_request = stand_in_->requests().size();
    script(Json::array(
        {reply(Json::array({tool_use("toolu_echo", "Bash", {{"command", "echo tool-ran"}})})), held}));
    const AnyMessage busy = chat("Run a tool");
    manager_->process_input_message(busy);
    wait_for_requests(first_request + 2);
    const AnyMessage interrupt = InterruptProcessUserMessage{};
    manager_->interrupt_current_message(interrupt);
    const Completion interrupted = until_completion(interrupt);
    EXPECT_THAT(interrupted.described, Not(Contains(HasSubstr("warning: "))));
    EXPECT_EQ(interrupted.described.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(until_completion(busy).described.back(), "RequestSuccessAgentMessage");

    const std::size_t before = stand_in_->requests().size();
    script(Json::array({reply(Json::array({text("Awake.")}))}));
    const AnyMessage next = chat("Are you awake");
    manager_->process_input_message(next);
    const Completion next_run = until_completion(next);
    EXPECT_EQ(next_run.described.back(), "RequestSuccessAgentMessage");
    ASSERT_GT(stand_in_->requests().size(), before);
    const auto [uses, results] = tool_ids(stand_in_->requests().at(before)["body"]);
    EXPECT_EQ(uses, results);
}

TEST_F(ManagerWithClaudeCode, FailedRunsAttachmentsAndAStopEndTheirRequests) {
    // The program cannot be found: the run exits non-zero without a result line.
    secrets_->set("PATH", Secret("/usr/bin:/bin"));
    const AnyMessage broken = chat("Hello");
    manager_->process_input_message(broken);
    const Completion failed = until_completion(broken);
    EXPECT_EQ(failed.described.back(), "RequestFailureAgentMessage");
    EXPECT_THAT(failed.completion, HasSubstr("NONZERO_EXIT_CODE"));
    EXPECT_THAT(failed.completion, HasSubstr("Agent died with exit code "));
    EXPECT_EQ(manager_->get_exception_if_exists(), nullptr);

    auto secrets = secrets_->copy();
    secrets.erase("PATH");
    secrets_->assign(secrets);

    // Attachments reach the images folder byte for byte; a missing one or one without a file name
    // fails its request and ends the message thread, and the next request still runs.
    const test::TempDir host;
    const std::string bytes("\x89PNG\r\n\x00\xff\n", 10);
    {
        std::ofstream file(host.path() / "shot.png", std::ios::binary);
        file << bytes;
    }
    for (const std::string& bad : {(host.path() / "missing.png").string(), host.path().string() + "/.."}) {
        ChatInputUserMessage attach_bad;
        attach_bad.text = "Look";
        attach_bad.files = {bad};
        manager_->process_input_message(attach_bad);
        EXPECT_EQ(until_completion(attach_bad).described.back(), "RequestFailureAgentMessage") << bad;
        manager_->stop(10.0, true);
        EXPECT_NE(manager_->get_exception_if_exists(), nullptr) << bad;
    }
    script(Json::array({reply(Json::array({text("A picture.")}))}));
    ChatInputUserMessage attach;
    attach.text = "Look at this";
    attach.files = {(host.path() / "shot.png").string()};
    manager_->process_input_message(attach);
    EXPECT_EQ(until_completion(attach).described.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(environment().read_file(environment().get_images_path() + "/shot.png"), bytes);
    EXPECT_THAT(state("user_instructions_" + attach.message_id.str() + ".txt").value_or(""),
                HasSubstr(environment().get_images_path() + "/shot.png"));

    // A stop ends a run whose reply is held, within its budget.
    Json held = reply(Json::array({text("Never sent.")}));
    held["hold_until"] = "/tmp/never";
    script(Json::array({held}));
    const std::size_t before = stand_in_->requests().size();
    const AnyMessage waiting = chat("Wait for me");
    manager_->process_input_message(waiting);
    wait_for_requests(before + 1);
    const auto started = std::chrono::steady_clock::now();
    // The budget leaves a loaded run room for the container's exec to end (an unmended stop waits
    // for the held reply, that is for ever).
    manager_->stop(30.0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(until_completion(waiting).described.back(), "RequestStoppedAgentMessage");
}

}  // namespace claude_process_manager_itest_detail
}  // namespace drovanel
