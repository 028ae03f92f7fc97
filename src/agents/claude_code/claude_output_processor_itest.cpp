// The output processor over the real Claude Code program in a container of the agents image, its
// model answered by the stand-in on the container's loopback: the messages of a working turn with a
// real diff tracker, and how each way a run can fail reaches the caller.

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/claude_code/claude_command.hpp"
#include "agents/claude_code/claude_output_processor.hpp"
#include "agents/claude_code/claude_session_files.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/common/diff_tracker.hpp"
#include "agents/common/state_files.hpp"
#include "core/models/json.hpp"
#include "interfaces/artifacts/artifacts.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "test_support/agent_container_test.hpp"
#include "test_support/messages.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/peak_memory.hpp"

namespace drovanel {
namespace claude_output_processor_itest_detail {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr Seconds kRunTimeout{120.0};

using namespace test::stand_in;

using test::describe;

// Runs `on_first_diff` on the processor's thread as the first DIFF artifact is queued.
class DiffWatchingQueue final : public Queue<AnyMessage> {
  public:
    std::function<void()> on_first_diff;

  protected:
    bool is_allowed(const AnyMessage& message) override {
        const auto* artifact = message.get_if<UpdatedArtifactAgentMessage>();
        if (artifact != nullptr && artifact->artifact.name == "DIFF" && on_first_diff) {
            std::exchange(on_first_diff, nullptr)();
        }
        return true;
    }
};

class ProcessorWithClaudeCode : public test::AgentContainerTest {
  protected:
    ProcessorWithClaudeCode() : AgentContainerTest({.is_agents_image = true, .is_shared_by_suite = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        commit_base("echo base > base.txt", "task");
        stand_in_.emplace(container_->container_id());
        secrets_["ANTHROPIC_API_KEY"] = Secret("sk-ant-stand-in");
        for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
            const auto equals = variable.find('=');
            secrets_[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
        }
    }
    void TearDown() override {
        stand_in_.reset();
        AgentContainerTest::TearDown();
    }

    // The stand-in's next replies, after those the requests so far used up.
    void script(const Json& replies) {
        Json all = Json::array();
        for (std::size_t i = 0; i < stand_in_->requests().size(); ++i)
            all.push_back(reply(Json::array({text("used")})));
        for (const Json& next : replies) all.push_back(next);
        stand_in_->script(all);
    }

    // The command of a run: the prompt through the instructions file, `extra` appended to the script.
    std::vector<std::string> claude_command(const std::string& prompt, const std::string& extra = "") {
        const std::string instructions = environment().get_state_path() + "/user_instructions.txt";
        environment().write_file(instructions, prompt);
        std::vector<std::string> command = get_claude_command(instructions, "", std::nullopt, std::nullopt);
        command.back() += extra;
        return command;
    }

    // Runs `command` in the container through the processor; the process is left ended.
    bool process(const std::vector<std::string>& command, DiffTracker* tracker = nullptr) {
        auto running =
            environment().run_process_in_background(command, {.cwd = "/code", .secrets = secrets_});
        std::string joined;
        for (const std::string& part : command) joined += (joined.empty() ? "" : " ") + part;
        try {
            const bool is_success = build_and_process_output(running, joined, queue_, environment(), tracker,
                                                             "main", task_id_, flag_);
            last_exit_code_ = running->wait(kRunTimeout);
            return is_success;
        } catch (...) {
            last_exit_code_ = running->wait(kRunTimeout);
            throw;
        }
    }

    std::vector<std::string> messages() {
        std::vector<std::string> described;
        while (auto message = queue_.get_nowait()) described.push_back(describe(*message));
        return described;
    }

    std::optional<test::ModelStandIn> stand_in_;
    std::map<std::string, Secret> secrets_;
    DiffWatchingQueue queue_;
    TaskID task_id_;
    Event flag_;
    int last_exit_code_ = -1;
};

TEST_F(ProcessorWithClaudeCode, ATurnWithTextAnEditAndAPlanGivesItsMessagesInOrder) {
    DiffTracker tracker(environment(), queue_, task_id_);
    // The edit waits until the write's result is handled: the tracker reads the file after each
    // result, and the program would otherwise edit it first.
    queue_.on_first_diff = [&] { environment().write_file("/tmp/release-edit", ""); };
    Json held_edit = reply(Json::array(
        {tool_use("toolu_edit", "Edit",
                  {{"file_path", "/code/hello.py"}, {"old_string", "hello"}, {"new_string", "world"}})}));
    held_edit["hold_until"] = "/tmp/release-edit";
    script(Json::array({
        reply(Json::array({text("Writing the file."),
                           tool_use("toolu_write", "Write",
                                    {{"file_path", "/code/hello.py"}, {"content", "print('hello')\n"}})})),
        held_edit,
        reply(Json::array({tool_use("toolu_todo", "TodoWrite",
                                    {{"todos", Json::array({{{"content", "Write the file"},
                                                             {"status", "completed"},
                                                             {"activeForm", "Writing the file"}}})}})})),
        reply(Json::array({text("All done.")})),
    }));
    // A thread that waits for the flag, as an interrupt does, must find the session already stored.
    std::string seen_after_flag;
    std::thread waiter([&] {
        if (flag_.wait(kRunTimeout))
            seen_after_flag = get_state_file_contents(environment(), "session_id").value_or("");
    });
    const bool is_success = process(claude_command("Write, edit and plan"), &tracker);
    waiter.join();
    EXPECT_TRUE(is_success);
    EXPECT_EQ(last_exit_code_, 0);
    std::vector<AnyMessage> kept;
    std::vector<std::string> described;
    while (auto message = queue_.get_nowait()) {
        described.push_back(describe(*message));
        kept.push_back(*message);
    }
    // This version of the program refuses the todo tool in `-p` runs: its result is an error.
    EXPECT_THAT(
        described,
        ElementsAre("mcp:", "block msg_stand_in_1: text Writing the file.", "block msg_stand_in_1: use Write",
                    "block msg_stand_in_1: result Write diff /code/hello.py", "artifact DIFF",
                    "block msg_stand_in_2: use Edit", "block msg_stand_in_2: result Edit diff /code/hello.py",
                    "artifact DIFF", "block msg_stand_in_3: use TodoWrite",
                    "block msg_stand_in_3: result TodoWrite failed", "block msg_stand_in_4: text All done.",
                    "artifact USAGE"));
    const std::optional<std::string> session_id = get_state_file_contents(environment(), "session_id");
    ASSERT_TRUE(session_id.has_value());
    EXPECT_TRUE(is_well_formed_session_id(*session_id)) << *session_id;
    EXPECT_EQ(seen_after_flag, *session_id);
    // The edit's diff is against the content the write left.
    for (const AnyMessage& message : kept) {
        const auto* block = message.get_if<ResponseBlockAgentMessage>();
        if (block == nullptr || block->content.empty()) continue;
        const auto* result = std::get_if<ToolResultBlock>(&block->content.front());
        if (result == nullptr || result->tool_name != "Edit") continue;
        const auto& diff = std::get<DiffToolContent>(result->content).diff;
        EXPECT_THAT(diff, HasSubstr("-print('hello')\n+print('world')"));
        EXPECT_THAT(diff, ::testing::Not(HasSubstr("base")));
    }
    const std::string usage =
        environment().read_file(environment().get_state_path() + "/token_and_cost_state");
    EXPECT_THAT(usage, StartsWith("{\"tokens\":"));

    // The todo tool's call and a successful result, as recorded from the program with the result made
    // a success, through the same path: the plan artifact follows the result.
    const std::string pair =
        R"({"type":"assistant","message":{"id":"msg_recorded","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_todo_ok","name":"TodoWrite","input":{"todos":[{"content":"Write the file","status":"completed","activeForm":"Writing the file"},{"content":"Run it","status":"in_progress","activeForm":"Running it"}]}}]},"parent_tool_use_id":null,"session_id":")" +
        *session_id +
        R"("}
{"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_todo_ok","type":"tool_result","content":"Todos have been modified successfully. Ensure that you continue to use the todo list to track your progress. Please proceed with the current tasks if applicable"}]},"parent_tool_use_id":null,"session_id":")" +
        *session_id + R"("}
)";
    environment().write_file("/tmp/todo_pair.jsonl", pair);
    EXPECT_FALSE(process({"cat", "/tmp/todo_pair.jsonl"}, &tracker));
    std::vector<AnyMessage> plan_messages;
    while (auto message = queue_.get_nowait()) plan_messages.push_back(*message);
    std::vector<std::string> plan_described;
    for (const AnyMessage& message : plan_messages) plan_described.push_back(describe(message));
    ASSERT_THAT(plan_described, ElementsAre("block msg_recorded: use TodoWrite",
                                            "block msg_recorded: result TodoWrite", "artifact PLAN"));
    const auto path =
        artifact_file_path(plan_messages.back().get_if<UpdatedArtifactAgentMessage>()->artifact.url);
    ASSERT_TRUE(path.has_value());
    const auto plan =
        std::get<TodoListArtifact>(model_load_json<ArtifactUnion>(environment().read_file(*path)));
    ASSERT_EQ(plan.todos.size(), 2U);
    EXPECT_EQ(plan.todos[0].content, "Write the file");
    EXPECT_EQ(plan.todos[0].status, TodoStatus::COMPLETED);
    EXPECT_EQ(plan.todos[1].content, "Run it");
    EXPECT_EQ(plan.todos[1].status, TodoStatus::IN_PROGRESS);
}

// The next turn's baseline is taken beside the usage update, but only once the process has ended:
// it holds what the process wrote after its result line, and not what changed after the run.
TEST_F(ProcessorWithClaudeCode, TheNextBaselineIsTheWorkAsTheProcessLeftIt) {
    DiffTracker tracker(environment(), queue_, task_id_);
    script(Json::array({reply(Json::array({text("Done.")}))}));
    EXPECT_TRUE(process(claude_command("Hello", "; sleep 1; echo late > /code/late.txt"), &tracker));
    in_container("echo after > after.txt");
    tracker.update_initial_tree_sha();
    EXPECT_EQ(in_container("git ls-tree --name-only " + tracker.initial_tree_sha().value_or("none")),
              "base.txt\nlate.txt\n");
    EXPECT_THAT(messages(), ElementsAre("mcp:", "block msg_stand_in_1: text Done.", "artifact USAGE"));
}

TEST_F(ProcessorWithClaudeCode, EachWayARunFailsReachesTheCallerAsItsOwnKind) {
    // Only standard error and exit 1: its lines, and no failure of the processor's own.
    EXPECT_FALSE(process(claude_command("Hello", " --no-such-option")));
    EXPECT_EQ(last_exit_code_, 1);
    const auto stderr_lines = messages();
    ASSERT_FALSE(stderr_lines.empty());
    for (const std::string& line : stderr_lines) EXPECT_THAT(line, StartsWith("stderr: "));
    EXPECT_THAT(stderr_lines.front(), HasSubstr("no-such-option"));

    // A usage state from an earlier run, which a failed run that cost nothing must leave alone.
    const std::string usage_path = environment().get_state_path() + "/token_and_cost_state";
    const std::string usage = R"({"tokens": 42, "cost_usd": 1.5})";

    struct Case {
        std::string name;
        Json replies;
        std::string extra;
        std::string expected_kind;
        std::string expected_text;
        bool is_costless = true;
    };
    const std::vector<Case> cases = {
        {"429", Json::array({error_reply(429, "rate_limit_error", "Rate limited")}), "", "transient",
         "API Error"},
        {"500", Json::array({error_reply(500, "api_error", "Internal server error")}), "", "transient",
         "API Error"},
        {"529", Json::array({error_reply(529, "overloaded_error", "Overloaded")}), "", "transient",
         "API Error: 529"},
        {"401", Json::array({error_reply(401, "authentication_error", "invalid x-api-key")}), "", "api",
         "Invalid API key"},
        {"max turns",
         Json::array({reply(Json::array({tool_use("toolu_turn", "Bash",
                                                  {{"command", "echo turn"}, {"description", "Turn"}})})),
                      reply(Json::array({text("Not reached.")}))}),
         " --max-turns 1", "client", "Reached maximum number of turns (1)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.replies);
        environment().write_file(usage_path, usage);
        std::string kind = "none";
        std::string failure_text;
        try {
            process(claude_command("Hello", c.extra));
        } catch (const AgentTransientError& e) {
            kind = "transient";
            failure_text = e.text();
        } catch (const ClaudeAPIError& e) {
            kind = "api";
            failure_text = e.text();
        } catch (const AgentClientError& e) {
            kind = "client";
            failure_text = e.text();
        }
        EXPECT_EQ(kind, c.expected_kind);
        EXPECT_THAT(failure_text, StartsWith(c.expected_text));
        if (c.is_costless) {
            EXPECT_EQ(environment().read_file(usage_path), usage);
        } else {
            EXPECT_NE(environment().read_file(usage_path), usage);
        }
        messages();
    }
}

// What a process in the container prints, however hostile, ends the turn with a clear failure or an
// empty result, and the server holds a bounded amount meanwhile: an endless line reaches the
// processor cut and is reported as unreadable, never parsed whole.
TEST_F(ProcessorWithClaudeCode, HostileOutputEndsTheTurnClearlyInBoundedMemory) {
    struct Case {
        std::string name;
        std::string script;
        // Empty: the turn ends without a failure (and without a final message).
        std::string failure;
    };
    const std::string decode_error = "JSON decode error from Claude Code SDK line: ";
    const std::vector<Case> cases = {
        {"1 GiB without a line end", "head -c 1073741824 /dev/zero | tr '\\0' x", decode_error + "xxxx"},
        {"a 100 MiB line", "head -c 104857600 /dev/zero | tr '\\0' x; echo; echo '{\"type\":\"result\"}'",
         decode_error + "xxxx"},
        {"1M tiny lines", "yes '' | head -n 1000000", ""},
        {"invalid UTF-8", "printf '\\377\\376\\n'", decode_error + "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"NUL", "printf 'a\\000b\\n'", decode_error + "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::PeakMemory memory;
        std::string failure;
        try {
            EXPECT_FALSE(process({"sh", "-c", c.script}));
        } catch (const ClaudeJsonDecodeError& error) {
            failure = error.what();
        }
        EXPECT_THAT(failure, StartsWith(c.failure));
        if (c.failure.empty()) EXPECT_EQ(failure, "");
        EXPECT_EQ(last_exit_code_, 0);
        EXPECT_THAT(messages(), ::testing::IsEmpty());
        EXPECT_LT(memory.grown_bytes(), 64L << 20) << "grew by " << (memory.grown_bytes() >> 20) << " MiB";
    }
}

}  // namespace claude_output_processor_itest_detail
}  // namespace drovanel
