// What real bash hands the program of a Claude Code command line, and the user's own command run
// in a local environment before its text goes to the agent.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/claude_code/claude_command.hpp"
#include "agents/common/agent_wrapper_errors.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace claude_command_itest_detail {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// A stand-in `claude` that prints each argument it got, NUL-ended, then IS_SANDBOX and its input.
class FakeClaude {
  public:
    FakeClaude() {
        const fs::path program = folder_.path() / "claude";
        std::ofstream(program)
            << "#!/bin/bash\nprintf '%s\\0' \"$@\"\nprintf 'IS_SANDBOX=%s\\0' \"$IS_SANDBOX\"\n"
               "cat\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    fs::path path(const std::string& name) const { return folder_.path() / name; }

    // The NUL-separated fields the script printed when run by real bash.
    std::vector<std::string> run(const std::vector<std::string>& command) const {
        ProcessEnv env;
        env["PATH"] = folder_.path().string() + ":/usr/bin:/bin";
        const FinishedProcess finished = run_blocking(command, {.env = env});
        std::vector<std::string> fields;
        std::string field;
        for (char c : finished.stdout) {
            if (c == '\0') {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        fields.push_back(field);
        return fields;
    }

  private:
    test::TempDir folder_;
};

TEST(GetClaudeCommand, EveryValueReachesTheProgramAsOneIntactArgument) {
    const FakeClaude claude;
    struct Case {
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"blank", "two words"},
        {"single quote", "it's 'quoted'"},
        {"command substitution", "$(touch pwned) `touch pwned` ${HOME}"},
        {"newline", "line one\nline two; rm -rf /"},
        {"bare-safe characters", "user@host:%+=,./-_9"},
        {"glob and redirect", "* > out < in | cat &"},
        {"double quotes and backslash", "\"\\\"\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path instructions = claude.path("instr " + c.name + " 'x'");
        std::ofstream(instructions) << "the prompt";
        const auto command = get_claude_command(instructions.string(), c.value, c.value, c.value);
        EXPECT_THAT(
            claude.run(command),
            ElementsAre("-p", "--dangerously-skip-permissions", "--system-prompt-snapshot", "off",
                        "--output-format=stream-json", "--verbose", "--resume", c.value,
                        "--append-system-prompt", c.value, "--model", c.value, "IS_SANDBOX=1", "the prompt"));
        EXPECT_FALSE(fs::exists(claude.path("pwned")));
        EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    }
}

class UserCommand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { register_agent_wrapper_error_types(); }

    // Runs the message's instructions in a fresh local environment of an active group.
    std::optional<std::string> instructions(const AnyMessage& message) {
        std::optional<std::string> text;
        ConcurrencyGroup group("user-command");
        group.run([&](ConcurrencyGroup& active) {
            const auto environment = test::make_host_folder_environment(active);
            text = get_user_instructions(message, *environment, queue_, task_id_, secrets_, {});
        });
        return text;
    }
    std::vector<AnyMessage> queued() {
        std::vector<AnyMessage> messages;
        while (auto message = queue_.get_nowait()) messages.push_back(std::move(*message));
        return messages;
    }
    static CommandInputUserMessage command(std::string text, bool is_included_in_context) {
        CommandInputUserMessage message;
        message.text = std::move(text);
        message.is_included_in_context = is_included_in_context;
        return message;
    }

    Queue<AnyMessage> queue_;
    TaskID task_id_ = TaskID();
    std::optional<std::map<std::string, Secret>> secrets_;
};

TEST_F(UserCommand, ACommandInTheContextQuotesItsOutputAndExitCode) {
    secrets_ = std::map<std::string, Secret>{{"GREETING", Secret("hello")}};
    const auto text = instructions(AnyMessage(command("echo \"$GREETING\"; echo oops >&2", true)));
    EXPECT_EQ(text,
              "I ran this command:\n"
              "echo \"$GREETING\"; echo oops >&2\n"
              "\n"
              "and it exited with code 0 and I got this stdout:\n"
              "```> hello\n```\n"
              "\n"
              "and this on stderr:\n"
              "```oops\n```\n"
              "\n"
              "Please simply respond with just 'Command finished' to acknowledge this.");
    EXPECT_THAT(queued(), SizeIs(0));
}

TEST_F(UserCommand, AFailingCommandQueuesItsFailureAndReachesTheAgentOnlyWhenIncluded) {
    for (const bool is_included : {true, false}) {
        SCOPED_TRACE(is_included);
        const auto text = instructions(AnyMessage(command("echo out; echo err >&2; exit 3", is_included)));
        if (is_included) {
            EXPECT_THAT(*text, HasSubstr("and it exited with code 3 and I got this stdout:\n```> out\n```"));
        } else {
            EXPECT_EQ(text, std::nullopt);
        }
        const auto messages = queued();
        ASSERT_THAT(messages, SizeIs(1));
        const auto* failure = messages[0].get_if<UserCommandFailureAgentMessage>();
        ASSERT_NE(failure, nullptr);
        const auto rebuilt = failure->error.construct_instance();
        const auto* error = exception_cast<CommandFailedError>(rebuilt);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->what(), "Command failed with exit code 3\nstdout=\nout\n\nstderr=\nerr\n");
    }
}

TEST_F(UserCommand, EveryOutputLineGoesToTheTasksCommandLog) {
    const test::LogCapture capture;
    instructions(AnyMessage(command("echo first; echo second >&2", false)));
    std::vector<std::string> command_log;
    for (const log::Record& record : capture.records()) {
        if (record.field_text("log_type") == "command_log") {
            EXPECT_EQ(record.field_text("task_id"), task_id_.str());
            command_log.push_back(record.message.str());
        }
    }
    EXPECT_THAT(command_log, ::testing::UnorderedElementsAre("Running command: echo first; echo second >&2",
                                                             "first", "second"));
    EXPECT_THAT(capture.messages(), ::testing::Contains("Running user command: echo first; echo second >&2"));
}

TEST_F(UserCommand, AHugeOutputIsCutInTheMiddle) {
    const auto text = instructions(
        AnyMessage(command("echo START; head -c 5000000 /dev/zero | tr '\\0' x; echo; echo END", true)));
    ASSERT_TRUE(text);
    EXPECT_LT(text->size(), 4 * kQuotedCommandOutputBytes + 1000);
    EXPECT_THAT(*text, HasSubstr("```> START\n"));
    EXPECT_THAT(*text, HasSubstr("END\n```"));
}

}  // namespace claude_command_itest_detail
}  // namespace drovanel
