// The output processor over what the pinned Claude Code printed (replayed by a local process), and
// over small hand-made runs for what a captured turn cannot show.

#include "agents/claude_code/claude_output_processor.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "agents/common/diff_tracker.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "core/processes/shell_quote.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/messages.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace claude_output_processor_test_detail {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path transcript(const std::string& name) {
    return fs::path(DROVANEL_AGENTS_TESTDATA) / "claude-code-2.1.346" / (name + ".jsonl");
}

std::string file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

using test::describe;

// A flag that checks, as it is set, that the session id is already in its file.
class FileCheckingEvent final : public MutableEvent {
  public:
    explicit FileCheckingEvent(const Environment& environment) : environment_(environment) {}
    bool is_set() const override { return is_set_; }
    void set() override {
        session_id_seen_at_set = environment_.exists(environment_.get_state_path() + "/session_id")
                                     ? environment_.read_file(environment_.get_state_path() + "/session_id")
                                     : "";
        is_set_ = true;
    }
    void add_wait_descriptors(std::vector<int>&) const override {}

    std::string session_id_seen_at_set;

  private:
    const Environment& environment_;
    bool is_set_ = false;
};

class OutputProcessor : public ::testing::Test {
  protected:
    void SetUp() override {
        group_.enter();
        // A task branch on "main" with nothing changed yet, so the diff artifact can be built.
        const std::string code = environment_->to_host_path(environment_->get_workspace_path());
        run_blocking(
            {"bash", "-c",
             "cd " + shell_quote(code) +
                 " && git init -q -b main && echo one > base.txt && git add -A && git -c user.name=Test "
                 "-c user.email=test@example.invalid commit -qm base"});
    }
    void TearDown() override { group_.exit(); }

    // Runs `script` in bash as the Claude Code process and the processor over it.
    bool run(const std::string& script, bool is_compacting = false, DiffTracker* tracker = nullptr) {
        auto process = run_background({"bash", "-c", script});
        return build_and_process_output(process, "claude -p", queue_, *environment_, tracker, "main",
                                        task_id_, flag_, is_compacting);
    }
    bool replay(const std::string& name, bool is_compacting = false) {
        return run("cat " + shell_quote(transcript(name).string()), is_compacting);
    }
    std::vector<std::string> messages() {
        std::vector<std::string> described;
        while (auto message = queue_.get_nowait()) described.push_back(describe(*message));
        return described;
    }
    std::string state_file(const std::string& name) {
        const std::string path = environment_->get_state_path() + "/" + name;
        return environment_->exists(path) ? environment_->read_file(path) : "<none>";
    }

    ConcurrencyGroup group_{"output-processor"};
    std::unique_ptr<LocalEnvironment> environment_ = test::make_host_folder_environment(group_);
    Queue<AnyMessage> queue_;
    TaskID task_id_;
    FileCheckingEvent flag_{*environment_};
};

TEST_F(OutputProcessor, CapturedTurnsGiveTheirMessagesAndSuccessfulRunsNoFailure) {
    struct Case {
        std::string name;
        std::vector<std::string> expected;
        std::vector<std::string> expected_events;
    };
    const std::vector<std::string> chat_events = {"agent_init", "agent_assistant_message",
                                                  "agent_session_end"};
    const std::vector<Case> cases = {
        {"text", {"mcp:", "block msg_stand_in_1: text Hello there.", "artifact USAGE"}, chat_events},
        // One block per line: the thinking line shows nothing of its own.
        {"thinking_and_text",
         {"mcp:", "block msg_stand_in_1: text Hello after thinking.", "artifact USAGE"},
         chat_events},
        {"parallel_tools",
         {"mcp:", "block msg_stand_in_1: text Running two commands.", "block msg_stand_in_1: use Bash",
          "block msg_stand_in_1: use Bash",
          // Each shell result refreshes the diff.
          "block msg_stand_in_1: result Bash", "artifact DIFF", "block msg_stand_in_1: result Bash",
          "artifact DIFF", "block msg_stand_in_2: text Both ran.", "artifact USAGE"},
         {"agent_init", "agent_assistant_message", "agent_assistant_message", "agent_assistant_message",
          "agent_tool_result", "agent_tool_result", "agent_assistant_message", "agent_session_end"}},
        // A failed shell call refreshes nothing.
        {"failing_tool",
         {"mcp:", "block msg_stand_in_1: use Bash", "block msg_stand_in_1: result Bash failed",
          "block msg_stand_in_2: text The command failed.", "artifact USAGE"},
         {"agent_init", "agent_assistant_message", "agent_tool_result", "agent_assistant_message",
          "agent_session_end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RecordingPosthog posthog;
        EXPECT_TRUE(replay(c.name));
        EXPECT_THAT(messages(), ElementsAreArray(c.expected));
        std::vector<std::string> events;
        for (const auto& event : posthog.events()) {
            if (event.event.starts_with("agent_")) events.push_back(event.event);
        }
        EXPECT_THAT(events, ElementsAreArray(c.expected_events));
        // Each run's session is stored, and stored before the flag is raised.
        const std::string init = file_text(transcript(c.name)).substr(0, 400);
        const std::string session_id = init.substr(init.find("\"session_id\":\"") + 14, 36);
        EXPECT_EQ(state_file("session_id"), session_id);
        EXPECT_EQ(flag_.session_id_seen_at_set, session_id);
    }
}

// Files outside the environment's root, where the diff tracker may not read: every call is still
// answered, in order, without a diff, and the refused write keeps its error.
TEST_F(OutputProcessor, EveryToolCallIsAnsweredWhereverItsFileLies) {
    DiffTracker tracker(*environment_, queue_, task_id_);
    EXPECT_TRUE(run("cat " + shell_quote(transcript("outside_workspace").string()), false, &tracker));
    EXPECT_THAT(messages(),
                ElementsAre("mcp:", "block msg_stand_in_1: use Write", "block msg_stand_in_1: result Write",
                            "artifact DIFF", "block msg_stand_in_2: use Write",
                            "block msg_stand_in_2: result Write failed", "block msg_stand_in_3: use Edit",
                            "block msg_stand_in_3: result Edit", "artifact DIFF",
                            "block msg_stand_in_4: text Done outside.", "artifact USAGE"));
}

TEST_F(OutputProcessor, EachSuccessfulToolResultRefreshesItsArtifactsAfterItsBlock) {
    const auto call = [](const std::string& name, const std::string& input) {
        return R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":"toolu_1","name":")" +
               name + R"(","input":)" + input + "}]}}";
    };
    const auto result = [](const std::string& content, bool is_error) {
        return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":)" +
               content + R"(,"is_error":)" + (is_error ? "true" : "false") + "}]}}";
    };
    const std::string todos =
        R"({"todos":[{"content":"Plan it","status":"pending","activeForm":"Planning"}]})";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> expected_after_result;
    };
    const std::vector<Case> cases = {
        {"shell", {call("Bash", R"({"command":"ls"})"), result(R"("base.txt")", false)}, {"artifact DIFF"}},
        {"todo list",
         {call("TodoWrite", todos), result(R"("Todos have been modified")", false)},
         {"artifact PLAN"}},
        {"code-check tool",
         {call("mcp__telvo__verify", "{}"), result(R"([{"type":"text","text":"{\"outputs\":[]}"}])", false)},
         {"artifact SUGGESTIONS"}},
        {"a failed edit",
         {call("Edit", R"({"file_path":"/code/base.txt"})"), result(R"("no match")", true)},
         {}},
        {"a failed todo list", {call("TodoWrite", todos), result(R"("No such tool")", true)}, {}},
        {"a read", {call("Read", R"({"file_path":"/code/base.txt"})"), result(R"("one")", false)}, {}},
        // A result whose call this run did not see (an earlier run's) names no tool to act on.
        {"an unknown call",
         {call("Bash", R"({"command":"ls"})"),
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_earlier","content":"x"}]}})"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script;
        for (const std::string& line : c.lines) script += "echo " + shell_quote(line) + "; ";
        EXPECT_FALSE(run(script));
        const std::vector<std::string> described = messages();
        ASSERT_GE(described.size(), 2U);
        EXPECT_THAT(described[1], ::testing::StartsWith("block msg_1: result "));
        EXPECT_THAT(std::vector<std::string>(described.begin() + 2, described.end()),
                    ElementsAreArray(c.expected_after_result));
    }
}

TEST_F(OutputProcessor, ErrorResultsFailTheRunWithTheirKind) {
    struct Case {
        std::string name;
        std::string script;
        std::string expected_kind;
        std::string expected_text;
    };
    const auto result_line = [](const std::string& fields) {
        return "echo " +
               shell_quote(R"({"type":"result","subtype":"success","is_error":true,)" + fields + "}");
    };
    const std::vector<Case> cases = {
        {"captured 529", "cat " + shell_quote(transcript("api_529").string()), "transient",
         "API Error: 529 Overloaded."},
        // The program writes this 401 without the "API Error" prefix; its status still names it.
        {"captured 401", "cat " + shell_quote(transcript("api_401").string()), "api",
         "Invalid API key · Fix external API key"},
        {"captured max turns", "cat " + shell_quote(transcript("max_turns").string()), "client",
         "Reached maximum number of turns (1)"},
        {"429", result_line(R"("result":"API Error: 429 rate limited")"), "transient", "API Error: 429"},
        {"500", result_line(R"("result":"API Error: 500 internal")"), "transient", "API Error: 500"},
        {"400 by its text", result_line(R"("result":"API Error: 400 bad request")"), "api", "API Error: 400"},
        {"429 as the program writes it",
         result_line(R"("result":"API Error: Request rejected (429) · Rate limited","api_error_status":429)"),
         "transient", "API Error: Request rejected (429)"},
        {"a status the text does not name", result_line(R"("result":"Overloaded","api_error_status":529)"),
         "transient", "Overloaded"},
        {"exit code kept", result_line(R"("result":"Something broke")") + "; exit 3", "client:3",
         "Something broke"},
        // An interrupted run's errors are the program's diagnostics: none reaches the failure's text.
        {"an interrupted run",
         "echo " +
             shell_quote(R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
                         R"("errors":["[ede_diagnostic] result_type=user last_content_type=tool_result"]})") +
             "; exit 143",
         "client:143", ""},
        {"a message among diagnostics",
         "echo " + shell_quote(R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
                               R"("errors":["[ede_diagnostic] result_type=user","The disk is full"]})"),
         "client", "The disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string kind = "none";
        std::string text;
        try {
            run(c.script);
        } catch (const AgentTransientError& e) {
            kind = "transient";
            text = e.text();
        } catch (const ClaudeAPIError& e) {
            kind = "api";
            text = e.text();
        } catch (const AgentClientError& e) {
            kind = e.exit_code().value_or(0) == 0 ? "client" : "client:" + std::to_string(*e.exit_code());
            text = e.text();
        }
        EXPECT_EQ(kind, c.expected_kind);
        EXPECT_THAT(text, HasSubstr(c.expected_text));
        EXPECT_THAT(text, Not(HasSubstr("diagnostic")));
        messages();
    }
}

TEST_F(OutputProcessor, StandardErrorOnlyGivesOneMessageANonBlankLineAndNoFailure) {
    EXPECT_FALSE(run("echo '  first problem  ' >&2; echo '   ' >&2; echo >&2; echo 'second' >&2; exit 1"));
    EXPECT_THAT(messages(), ElementsAre("stderr: first problem", "stderr: second"));
    auto process = run_background({"bash", "-c", "echo oops >&2"});
    build_and_process_output(process, "claude -p --verbose", queue_, *environment_, nullptr, "main", task_id_,
                             flag_);
    const auto message = queue_.get_nowait();
    ASSERT_TRUE(message.has_value());
    const auto* stderr_message = message->get_if<StreamingStderrAgentMessage>();
    ASSERT_NE(stderr_message, nullptr);
    EXPECT_EQ(stderr_message->metadata->at("source_command"), "claude -p --verbose");
}

TEST_F(OutputProcessor, ALineThatIsNotJsonFailsTheRunWithBothStreamsCutInTheMiddle) {
    struct Case {
        std::string name;
        std::string bad_line_script;
        std::string expected_start;
    };
    const std::vector<Case> cases = {
        {"a crash message", "echo 'Segmentation fault'",
         "JSON decode error from Claude Code SDK line: Segmentation fault\nstdout: "},
        {"a huge line", "head -c 500000 /dev/zero | tr '\\0' x; echo",
         "JSON decode error from Claude Code SDK line: xxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Far more output than the error text may hold, on both streams, then the bad line.
        const std::string script = "head -c 300000 /dev/zero | tr '\\0' e >&2; echo >&2; sleep 0.2; cat " +
                                   shell_quote(transcript("text").string()) + "; " + c.bad_line_script +
                                   "; sleep 0.2";
        try {
            run(script);
            ADD_FAILURE() << "no decode error";
        } catch (const ClaudeJsonDecodeError& e) {
            const std::string text = e.what();
            EXPECT_THAT(text, ::testing::StartsWith(c.expected_start));
            EXPECT_THAT(text, HasSubstr("\nstdout: {\"type\":\"system\",\"subtype\":\"init\""));
            EXPECT_THAT(text, HasSubstr("\nstderr: eeee"));
            EXPECT_LT(text.size(), 4 * kDecodeErrorOutputBytes);
        }
        // The turn's messages before the bad line were all queued.
        EXPECT_THAT(messages(), ::testing::Contains("block msg_stand_in_1: text Hello there."));
    }
}

TEST_F(OutputProcessor, CompactionGivesTheSummaryAndNotTheEchoOfTheCommand) {
    const test::RecordingPosthog posthog;
    EXPECT_TRUE(replay("compact", true));
    EXPECT_EQ(posthog.events_named("compaction_success").size(), 1U);
    const auto described = messages();
    ASSERT_EQ(described.size(), 3U);
    EXPECT_EQ(described[0], "mcp:");
    EXPECT_EQ(described[2], "artifact USAGE");
    EXPECT_THAT(described[1],
                ::testing::StartsWith("summary: This session is being continued from a previous "
                                      "conversation"));
    EXPECT_THAT(described[1], HasSubstr("The user said hi and was greeted."));
}

TEST_F(OutputProcessor, AToolResultBeforeAnyAssistantLineFailsTheRun) {
    const std::string result =
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"ok"}]}})";
    EXPECT_THROW(run("echo " + shell_quote(result)), AgentWrapperError);
}

TEST_F(OutputProcessor, UsageIsUpdatedOnlyForACostAndAddsToTheTotal) {
    const std::string session = "0b4e2a8c-session";
    fs::create_directories(environment_->to_host_path(environment_->get_claude_jsonl_path()));
    environment_->write_file(
        environment_->get_claude_jsonl_path() + "/" + session + ".jsonl",
        R"({"type":"user"})"
        "\n"
        R"({"message":{"usage":{"input_tokens":100,"output_tokens":20,"cache_creation_input_tokens":3,"cache_read_input_tokens":4000}}})"
        "\n"
        // The program logs lines without usage after the last reply.
        R"({"type":"system","subtype":"turn_duration","durationMs":71})"
        "\n");
    const auto end_line = [&](const std::string& cost) {
        return "echo " +
               shell_quote(
                   R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":")" +
                   session + R"(","total_cost_usd":)" + cost + "}");
    };
    struct Case {
        std::string name;
        std::string cost;
        std::string expected_state;
        std::vector<std::string> expected_messages;
    };
    const std::vector<Case> cases = {
        {"cost 0", "0", "<none>", {}},
        {"first cost", "0.25", R"({"tokens":4123,"cost_usd":0.25})", {"artifact USAGE"}},
        {"added to the total", "0.5", R"({"tokens":4123,"cost_usd":0.75})", {"artifact USAGE"}},
        {"cost 0 again", "0", R"({"tokens":4123,"cost_usd":0.75})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(run(end_line(c.cost)));
        EXPECT_EQ(state_file("token_and_cost_state"), c.expected_state);
        EXPECT_THAT(messages(), ElementsAreArray(c.expected_messages));
    }
}

TEST_F(OutputProcessor, AProcessStillRunningAfterItsSuccessIsEndedAndTheSuccessKept) {
    const auto started = std::chrono::steady_clock::now();
    auto process = run_background(
        {"bash", "-c", "cat " + shell_quote(transcript("text").string()) + "; exec sleep 600"});
    EXPECT_TRUE(build_and_process_output(process, "claude -p", queue_, *environment_, nullptr, "main",
                                         task_id_, flag_));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(process->is_finished());
}

}  // namespace claude_output_processor_test_detail
}  // namespace drovanel
