// In a container of the test base image: the file edits of a captured turn become diffs from a real
// diff tracker as the output is read, and a user's command asking for sudo runs as root.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/claude_code/claude_command.hpp"
#include "agents/claude_code/claude_json_lines.hpp"
#include "agents/common/diff_tracker.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/agent_container_test.hpp"

namespace drovanel {
namespace claude_json_lines_itest_detail {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> transcript(const std::string& name) {
    std::ifstream file(fs::path(DROVANEL_AGENTS_TESTDATA) / "claude-code-2.1.346" / (name + ".jsonl"),
                       std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

class ClaudeCodeInContainer : public test::AgentContainerTest {
  protected:
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        commit_base("echo base > README");
    }
    Queue<AnyMessage> output_;
    TaskID task_id_;
};

TEST_F(ClaudeCodeInContainer, EditsBecomeDiffsAndASudoCommandRunsAsRoot) {
    DiffTracker tracker(environment(), output_, task_id_);
    // The turn's file changes, made as the program made them just before it printed each result.
    const std::map<std::string, std::string> content_before_result = {
        {"toolu_write", "print('hello')\n"},
        {"toolu_edit", "print('world')\n"},
    };
    ToolUseMap tool_uses;
    std::map<std::string, ToolResultBlock> results;
    for (const std::string& line : transcript("tools")) {
        for (const auto& [id, content] : content_before_result) {
            if (line.find(R"("tool_use_id":")" + id + "\"") != std::string::npos) {
                environment().write_file("/code/hello.py", content);
            }
        }
        const auto parsed = parse_claude_code_json_lines(line, &tool_uses, &tracker);
        if (!parsed) continue;
        if (const auto* assistant = std::get_if<ParsedAssistantResponse>(&*parsed)) {
            for (const auto& block : *assistant->content_blocks) {
                if (const auto* use = std::get_if<ToolUseBlock>(&block))
                    tool_uses[use->id.str()] = {use->name, use->input};
            }
        }
        if (const auto* result = std::get_if<ParsedToolResultResponse>(&*parsed)) {
            results.emplace(result->content_blocks->at(0).tool_use_id.str(), result->content_blocks->at(0));
        }
    }
    ASSERT_EQ(results.size(), 4u);
    const auto* written = std::get_if<DiffToolContent>(&results.at("toolu_write").content);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->file_path, "/code/hello.py");
    EXPECT_THAT(written->diff, StartsWith("diff --git a/code/hello.py b/code/hello.py\nnew file mode"));
    EXPECT_THAT(written->diff, EndsWith("@@ -0,0 +1 @@\n+print('hello')\n"));
    const auto* edited = std::get_if<DiffToolContent>(&results.at("toolu_edit").content);
    ASSERT_NE(edited, nullptr);
    EXPECT_THAT(edited->diff, EndsWith("@@ -1 +1 @@\n-print('hello')\n+print('world')\n"));
    EXPECT_EQ(results.at("toolu_edit").invocation_string, "/code/hello.py");
    EXPECT_TRUE(std::holds_alternative<GenericToolContent>(results.at("toolu_todo").content));
    const auto* shown = std::get_if<GenericToolContent>(&results.at("toolu_bash").content);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text, "print('world')");

    for (const bool is_sudo : {true, false}) {
        SCOPED_TRACE(is_sudo);
        CommandInputUserMessage command;
        command.text = "id -u";
        command.is_included_in_context = true;
        command.run_with_sudo_privileges = is_sudo;
        const auto text =
            get_user_instructions(AnyMessage(command), environment(), output_, task_id_, std::nullopt, {});
        ASSERT_TRUE(text);
        if (is_sudo) {
            EXPECT_THAT(*text, HasSubstr("```> 0\n```"));
        } else {
            EXPECT_THAT(*text, Not(HasSubstr("```> 0\n```")));
        }
    }
    EXPECT_EQ(output_.size(), 0u);
}

}  // namespace claude_json_lines_itest_detail
}  // namespace drovanel
