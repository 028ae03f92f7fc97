// The Codex output processor over real processes of a local environment: the captured run of the
// pinned program, the session-id state file, and runs that end badly.

#include "agents/codex/codex_output_processor.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/codex/codex_json_lines.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/models/json.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel {
namespace codex_output_processor_test_detail {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kTranscript = (fs::path(DROVANEL_CODEX_TESTDATA) / "codex-0.172.0" / "turn.jsonl").string();

class CodexOutput : public ::testing::Test {
  protected:
    CodexOutput() : environment_(test::make_host_folder_environment(group_)) {
        fs::create_directories(environment_->to_host_path(environment_->get_state_path()));
    }

    // In the group's scope, which a group enters once: each test's body.
    template <class Body>
    void in_scope(Body&& body) {
        group_.run(std::forward<Body>(body));
    }

    // Runs `script` in bash and processes its output; the queued messages as JSON, and the text
    // of a decode error into `decode_error` when one ended the processing.
    bool process(const std::string& script, std::vector<json::Json>& messages,
                 Seconds exit_wait = Seconds{10.0}, std::string* decode_error = nullptr) {
        {
            auto process = environment_->run_process_in_background({"bash", "-c", script, "-", kTranscript});
            CodexOutputProcessor processor(process, "codex exec --json", output_, *environment_, nullptr,
                                           "main", task_id_);
            processor.set_exit_wait(exit_wait);
            bool is_complete = false;
            try {
                is_complete = processor.process_output();
            } catch (const CodexJsonDecodeError& error) {
                if (decode_error == nullptr) throw;
                *decode_error = error.what();
                process->wait();
            }
            while (auto message = output_.get_nowait()) messages.push_back(model_dump(*message));
            return is_complete;
        }
    }

    std::string state_file(const std::string& name) {
        return environment_->read_file(environment_->get_state_path() + "/" + name);
    }

    ConcurrencyGroup group_{"codex_output"};
    std::unique_ptr<LocalEnvironment> environment_;
    Queue<AnyMessage> output_;
    TaskID task_id_;
};

// What each message shows: its kind and, for responses, their blocks' kinds and the ids they link.
std::string describe(const json::Json& message) {
    std::string text = message["object_type"];
    if (message.contains("content")) {
        for (const json::Json& block : message["content"]) {
            text += " " + block["object_type"].get<std::string>();
            if (block.contains("id")) text += ":" + block["id"].get<std::string>();
            if (block.contains("tool_use_id")) text += ":" + block["tool_use_id"].get<std::string>();
        }
    }
    if (message.contains("artifact")) text += " " + message["artifact"]["name"].get<std::string>();
    return text;
}

TEST_F(CodexOutput, TheCapturedRunBecomesItsMessagesAndStateFiles) {
    in_scope([&] {
        std::vector<json::Json> messages;
        ASSERT_TRUE(process("cat \"$1\"; echo '  a notice on stderr  ' >&2", messages));

        std::vector<std::string> kinds;
        std::vector<json::Json> responses;
        for (const json::Json& message : messages) {
            if (message["object_type"] == "StreamingStderrAgentMessage") {
                EXPECT_EQ(message["stderr_line"], "a notice on stderr");
                EXPECT_EQ(message["metadata"]["source_command"], "codex exec --json");
                continue;
            }
            kinds.push_back(describe(message));
            if (message["object_type"] == "ResponseBlockAgentMessage") responses.push_back(message);
        }
        // Without a diff tracker the file changes carry no diffs, so no DIFF artifact follows them.
        EXPECT_THAT(
            kinds, ElementsAre(
                       "ResponseBlockAgentMessage TextBlock", "ResponseBlockAgentMessage ToolUseBlock:item_2",
                       "ResponseBlockAgentMessage ToolResultBlock:item_2", "ResponseBlockAgentMessage",
                       "ResponseBlockAgentMessage", "ResponseBlockAgentMessage", "ResponseBlockAgentMessage",
                       "ResponseBlockAgentMessage TextBlock", "UpdatedArtifactAgentMessage USAGE"));
        ASSERT_EQ(responses.size(), 8u);
        EXPECT_EQ(responses[0]["content"][0]["text"], "Read the notes first.\n\n");
        EXPECT_NE(responses[0]["assistant_message_id"], responses[1]["assistant_message_id"]);
        // The result belongs to the assistant message of its command.
        EXPECT_EQ(responses[2]["assistant_message_id"], responses[1]["assistant_message_id"]);
        EXPECT_EQ(responses[2]["content"][0]["content"]["text"], "old line\n");
        EXPECT_EQ(responses[2]["content"][0]["invocation_string"], "/bin/bash -lc 'cat notes.txt'");
        EXPECT_EQ(responses[7]["content"][0]["text"], "All done.\n\n");

        EXPECT_EQ(state_file("session_id"), "01a27b9d-bf44-7680-b5cb-39664d804628");
        EXPECT_EQ(state_file("token_and_cost_state"), R"({"tokens": 600, "cost_usd": 0})");
    });
}

TEST_F(CodexOutput, TheSessionIdIsWrittenOnceAndADifferentOneWarns) {
    in_scope([&] {
        struct Case {
            std::string name;
            std::optional<std::string> stored;
            std::string expected_file;
            std::optional<std::string> expected_error;
        };
        const std::string id = "01a27b9d-bf44-7680-b5cb-39664d804628";
        const std::vector<Case> cases{
            {"no stored id", std::nullopt, id, std::nullopt},
            // Equal once trimmed: the file keeps its own line break, so it was not written again.
            {"the same id", id + "\n", id + "\n", std::nullopt},
            {"another id", "older-session", id,
             "Mismatching state file session ID and agent session ID: older-session, " + id},
        };
        const std::string path = environment_->get_state_path() + "/session_id";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(environment_->to_host_path(path));
            if (c.stored) environment_->write_file(path, *c.stored);
            std::vector<json::Json> messages;
            ASSERT_FALSE(process("head -n 1 \"$1\"", messages));
            EXPECT_EQ(state_file("session_id"), c.expected_file);
            std::vector<json::Json> warnings;
            for (const json::Json& message : messages) {
                if (message["object_type"] == "WarningAgentMessage") warnings.push_back(message);
            }
            ASSERT_EQ(warnings.size(), c.expected_error ? 1u : 0u);
            if (c.expected_error) {
                EXPECT_EQ(warnings[0]["message"], "Inconsistent container state detected, updating session.");
                EXPECT_THAT(warnings[0]["error"].dump(), HasSubstr("InconsistentSessionError"));
                EXPECT_THAT(warnings[0]["error"].dump(), HasSubstr(*c.expected_error));
            }
        }
    });
}

TEST_F(CodexOutput, AResultBeforeAnyAssistantResponseGetsAnIdOfItsOwn) {
    in_scope([&] {
        std::vector<json::Json> messages;
        process(
            R"(echo '{"type":"item.completed","item":{"id":"item_9","type":"command_execution","command":"ls","aggregated_output":"x"}}')",
            messages);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_THAT(messages[0]["assistant_message_id"].get<std::string>(),
                    ::testing::MatchesRegex("[0-9a-f]{32}"));
    });
}

// A failed command reaches the chat as a failed result that names its exit code.
TEST_F(CodexOutput, AFailedCommandIsAnErrorResultWithItsExitCode) {
    in_scope([&] {
        std::vector<json::Json> messages;
        process(
            R"(echo '{"type":"item.completed","item":{"id":"item_7","type":"command_execution","command":"make","aggregated_output":"make: *** [all] Error 2\n","exit_code":2,"status":"failed"}}')",
            messages);
        ASSERT_EQ(messages.size(), 1u);
        const json::Json& result = messages[0]["content"][0];
        EXPECT_EQ(result["is_error"], true);
        EXPECT_EQ(result["content"]["text"], "make: *** [all] Error 2\nExit code: 2");
    });
}

TEST_F(CodexOutput, TextThatIsNotJsonEndsTheRunWithItsWholeOutput) {
    in_scope([&] {
        std::vector<json::Json> messages;
        std::string what;
        process(
            // Standard error is a pipe of its own: written well before the bad line, it is read by then.
            "echo 'on stderr' >&2; echo '{\"type\":\"turn.started\"}'; sleep 1; echo 'thread panicked at "
            "core'; "
            "sleep 0.2; echo '{\"type\":\"turn.completed\"}'",
            messages, Seconds{10.0}, &what);
        EXPECT_THAT(what, ::testing::StartsWith(
                              "JSON decode error from Codex line: thread panicked at core\nstdout: "));
        EXPECT_THAT(what, HasSubstr("{\"type\":\"turn.started\"}"));
        EXPECT_THAT(what, HasSubstr("\nstderr: on stderr"));
        // Processing stopped at the bad line: the turn's end was never read.
        EXPECT_FALSE(
            fs::exists(environment_->to_host_path(environment_->get_state_path() + "/token_and_cost_state")));
    });
}

// A line over the cap arrives cut in the middle: even where its halves still parse (the cut falls
// inside a string), it is unreadable and ends the run; no message comes of it.
TEST_F(CodexOutput, ALineOverTheCapIsUnreadableEvenWhereItsHalvesWouldParse) {
    in_scope([&] {
        std::vector<json::Json> messages;
        std::string what;
        process(
            "printf '{\"type\":\"item.completed\",\"item\":{\"id\":\"item_5\",\"type\":\"agent_message\","
            "\"text\":\"'; head -c 20971520 /dev/zero | tr '\\0' x; echo '\"}}'",
            messages, Seconds{10.0}, &what);
        EXPECT_THAT(what,
                    ::testing::StartsWith("JSON decode error from Codex line: {\"type\":\"item.completed\""));
        EXPECT_THAT(messages, ::testing::IsEmpty());
    });
}

TEST_F(CodexOutput, ARunThatLingersAfterItsTurnIsStoppedAndTheTurnStillCounts) {
    in_scope([&] {
        std::vector<json::Json> messages;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(process(
            R"(echo '{"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":7}}'; sleep 60)",
            messages, Seconds{0.5}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(state_file("token_and_cost_state"), R"({"tokens": 12, "cost_usd": 0})");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(describe(messages[0]), "UpdatedArtifactAgentMessage USAGE");
    });
}

}  // namespace codex_output_processor_test_detail
}  // namespace drovanel
