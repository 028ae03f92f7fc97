// The output processor on a real Codex run in a container against the model stand-in, with a real
// diff tracker: each file change becomes its diff, followed by a new DIFF artifact.

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/codex/codex_output_processor.hpp"
#include "agents/common/diff_tracker.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "test_support/agent_container_test.hpp"
#include "test_support/codex_replies.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel {
namespace codex_output_processor_itest_detail {

using json::Json;
using test::codex::command;
using test::codex::patch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CodexInContainer : public test::AgentContainerTest {
  protected:
    CodexInContainer() : AgentContainerTest({.is_agents_image = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        container_->run_script(
            "git init -q -b main /code && printf 'old line\\n' > notes.txt && echo gone > gone.txt && git "
            "add -A && "
            "git -c user.name=Test -c user.email=test@example.invalid commit -qm base && "
            "mkdir -p ~/.codex && printf '[projects.\"/code\"]\\ntrust_level = \"trusted\"\\n' "
            ">~/.codex/config.toml");
        stand_in_.emplace(container_->container_id());
        stand_in_->configure_codex("/home/drovanel/.codex/config.toml", "drovanel");
    }
    void TearDown() override {
        stand_in_.reset();
        AgentContainerTest::TearDown();
    }
    std::optional<test::ModelStandIn> stand_in_;
    Queue<AnyMessage> output_;
    TaskID task_id_;
};

// Its kind, its blocks' kinds (a diff with its tool and file) and, for an artifact, its name.
std::string describe(const Json& message) {
    std::string text = message["object_type"];
    for (const Json& block : message.value("content", Json::array())) {
        text += " " + block["object_type"].get<std::string>();
        if (block.contains("content") && block["content"].value("content_type", "") == "diff") {
            text += ":" + block["tool_name"].get<std::string>() + ":" +
                    block["content"]["file_path"].get<std::string>();
        }
    }
    if (message.contains("artifact")) text += " " + message["artifact"]["name"].get<std::string>();
    return text;
}

TEST_F(CodexInContainer, ARealRunBecomesItsMessagesWithADiffAfterEachFileChange) {
    stand_in_->script(Json::array({
        {{"output",
          Json::array({{{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", "Look."}}}}},
                       command("call_cat", "cat notes.txt")})}},
        {{"output", Json::array({patch("call_add", "*** Add File: hello.py\n+print('hello')\n")})}},
        {{"output", Json::array({patch("call_update",
                                       "*** Update File: notes.txt\n@@\n-old line\n+new line\n"
                                       "*** Delete File: gone.txt\n")})}},
        {{"output", Json::array({{{"type", "message"},
                                  {"role", "assistant"},
                                  {"content", {{{"type", "output_text"}, {"text", "All done."}}}}}})},
         {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}},
    }));
    environment().write_file("/tmp/instructions.txt", "Change the notes");
    {
        DiffTracker tracker(environment(), output_, task_id_);
        const std::vector<std::string> command_line{
            "bash", "-c",
            "codex exec --json --sandbox danger-full-access --dangerously-bypass-approvals-and-sandbox < "
            "/tmp/instructions.txt"};
        auto process = environment().run_process_in_background(
            command_line, {.cwd = "/code", .secrets = {{"OPENAI_API_KEY", Secret("sk-stand-in")}}});
        CodexOutputProcessor processor(process, "codex exec", output_, environment(), &tracker, "main",
                                       task_id_);
        EXPECT_TRUE(processor.process_output());
        EXPECT_EQ(process->wait(), 0) << process->read_stderr();
    }

    std::vector<std::string> kinds;
    std::vector<Json> responses;
    while (auto message = output_.get_nowait()) {
        const Json value = model_dump(*message);
        if (value["object_type"] == "StreamingStderrAgentMessage") continue;
        // A file change is reported when it starts and when it is done: its diff comes with whichever
        // is read after the file was written, the other has none.
        if (value["object_type"] == "ResponseBlockAgentMessage" && value["content"].empty()) continue;
        kinds.push_back(describe(value));
        if (value["object_type"] == "ResponseBlockAgentMessage") responses.push_back(value);
    }
    EXPECT_THAT(kinds,
                ElementsAre("ResponseBlockAgentMessage TextBlock", "ResponseBlockAgentMessage ToolUseBlock",
                            "ResponseBlockAgentMessage ToolResultBlock",
                            "ResponseBlockAgentMessage ToolResultBlock:Write:/code/hello.py",
                            "UpdatedArtifactAgentMessage DIFF",
                            "ResponseBlockAgentMessage ToolResultBlock:Edit:/code/notes.txt",
                            "UpdatedArtifactAgentMessage DIFF", "ResponseBlockAgentMessage TextBlock",
                            "UpdatedArtifactAgentMessage USAGE"));
    ASSERT_GE(responses.size(), 5u);
    EXPECT_EQ(responses[2]["assistant_message_id"], responses[1]["assistant_message_id"]);
    EXPECT_EQ(responses[2]["content"][0]["content"]["text"], "old line\n");
    EXPECT_THAT(responses[3]["content"][0]["content"]["diff"].get<std::string>(),
                HasSubstr("+print('hello')"));
    EXPECT_THAT(responses[4]["content"][0]["content"]["diff"].get<std::string>(),
                HasSubstr("-old line\n+new line"));
    // The turn's four responses: three with the stand-in's default usage (10 + 5), the last 5 + 7.
    EXPECT_EQ(environment().read_file(environment().get_state_path() + "/token_and_cost_state"),
              R"({"tokens": 57, "cost_usd": 0})");
}

// The next turn's baseline is taken beside the usage update, but only once the process has ended:
// it holds what the process wrote after its turn ended, and not what changed after the run.
TEST_F(CodexInContainer, TheNextBaselineIsTheWorkAsTheProcessLeftIt) {
    stand_in_->script(Json::array(
        {{{"output", Json::array({{{"type", "message"},
                                   {"role", "assistant"},
                                   {"content", {{{"type", "output_text"}, {"text", "Done."}}}}}})}}}));
    environment().write_file("/tmp/instructions.txt", "Say done");
    DiffTracker tracker(environment(), output_, task_id_);
    auto process = environment().run_process_in_background(
        {"bash", "-c",
         "codex exec --json --sandbox danger-full-access --dangerously-bypass-approvals-and-sandbox < "
         "/tmp/instructions.txt; sleep 1; echo late > late.txt"},
        {.cwd = "/code", .secrets = {{"OPENAI_API_KEY", Secret("sk-stand-in")}}});
    EXPECT_TRUE(
        CodexOutputProcessor(process, "codex exec", output_, environment(), &tracker, "main", task_id_)
            .process_output());
    in_container("echo after > after.txt");
    tracker.update_initial_tree_sha();
    EXPECT_EQ(in_container("git ls-tree --name-only " + tracker.initial_tree_sha().value_or("none")),
              "gone.txt\nlate.txt\nnotes.txt\n");
}

}  // namespace codex_output_processor_itest_detail
}  // namespace drovanel
