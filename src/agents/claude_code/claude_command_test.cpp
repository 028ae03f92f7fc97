// The command line of one Claude Code run and the text of a chat request.

#include "agents/claude_code/claude_command.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel {
namespace claude_command_test_detail {

using ::testing::ElementsAre;

constexpr std::string_view kBase =
    "IS_SANDBOX=1 claude -p --dangerously-skip-permissions --system-prompt-snapshot off "
    "--output-format=stream-json --verbose < ";

TEST(GetClaudeCommand, AddsEachGivenValueInOrder) {
    struct Case {
        std::string name;
        std::string system_prompt;
        std::optional<std::string> session_id;
        std::optional<std::string> model_name;
        std::string expected_tail;
    };
    const std::vector<Case> cases = {
        {"nothing given", "", std::nullopt, std::nullopt, ""},
        {"all given", "Be brief.", "0b7f-4c1e", "sonnet",
         " --resume 0b7f-4c1e --append-system-prompt 'Be brief.' --model sonnet"},
        {"empty values add nothing", "", std::string(), std::string(), ""},
        {"only the model", "", std::nullopt, "opus", " --model opus"},
        {"only the prompt", "x", std::nullopt, std::nullopt, " --append-system-prompt x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto command =
            get_claude_command("/tmp/instructions.txt", c.system_prompt, c.session_id, c.model_name);
        EXPECT_THAT(command, ElementsAre("bash", "-c",
                                         std::string(kBase) + "/tmp/instructions.txt" + c.expected_tail));
    }
}

TEST(GetClaudeCommand, QuotesOnlyWhatTheShellWouldRead) {
    struct Case {
        std::string value;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"abc-123_XYZ", "abc-123_XYZ"},
        {"a@b%c+d=e:f,g.h/i", "a@b%c+d=e:f,g.h/i"},
        {"it's", "'it'\"'\"'s'"},
        {"$(id)", "'$(id)'"},
        {"a\nb", "'a\nb'"},
        {"two words", "'two words'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(get_claude_command("/f", "", std::nullopt, c.value)[2],
                  std::string(kBase) + "/f --model " + c.quoted);
    }
}

class GetUserInstructions : public ::testing::Test {
  protected:
    std::optional<std::string> instructions(const AnyMessage& message,
                                            const std::vector<std::string>& files = {}) {
        return get_user_instructions(message, *environment_, queue_, TaskID(), std::nullopt, files);
    }

    ConcurrencyGroup group_{"user-instructions"};
    std::unique_ptr<LocalEnvironment> environment_ = test::make_host_folder_environment(group_);
    Queue<AnyMessage> queue_;
};

TEST_F(GetUserInstructions, AChatMessageIsItsTextAfterTheAttachmentPreamble) {
    ChatInputUserMessage chat;
    chat.text = "Fix the bug.";
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no attachment", {}, "Fix the bug."},
        {"one attachment",
         {"/a/one.png"},
         "<system-instructions>\nThe user has attached these files. Read them before "
         "proceeding.\n/a/one.png\n"
         "</system-instructions>\n\nFix the bug."},
        {"three attachments",
         {"/a/one.png", "/a/two.pdf", "/a/three.txt"},
         "<system-instructions>\nThe user has attached these files. Read them before "
         "proceeding.\n/a/one.png\n"
         "- /a/two.pdf\n- /a/three.txt\n</system-instructions>\n\nFix the bug."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(instructions(AnyMessage(chat), c.files), c.expected);
    }
}

TEST_F(GetUserInstructions, OtherMessageKindsAreRefused) {
    try {
        instructions(AnyMessage(CompactTaskUserMessage{}));
        FAIL() << "no error";
    } catch (const IllegalOperationError& error) {
        EXPECT_STREQ(error.what(), "Unexpected message type: CompactTaskUserMessage");
    }
}

}  // namespace claude_command_test_detail
}  // namespace drovanel
