// The process manager over the real Codex program in a container of the agents image, its model
// answered by the stand-in on the container's loopback: the request lifecycle of chats, resumption,
// an interrupt in the middle of a command, a stop, and compaction through the interactive program in
// tmux, with what a compaction leaves running checked inside the container.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/codex/codex_agent_files.hpp"
#include "agents/codex/codex_process_manager.hpp"
#include "agents/wrapper/default_agent_wrapper.hpp"
#include "core/errors/errors.hpp"
#include "core/processes/shell_quote.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "test_support/agent_program_test.hpp"
#include "test_support/codex_replies.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/messages.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel {
namespace codex_process_manager_itest_detail {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kRunLimit = std::chrono::seconds(90);

Json held(Json reply, const std::string& path) {
    reply["hold_until"] = path;
    return reply;
}

class ManagerWithCodex : public test::AgentProgramTest {
  protected:
    ManagerWithCodex() : AgentProgramTest({.run_limit = kRunLimit, .is_skipping_stderr = true}) {}
    void SetUp() override {
        AgentProgramTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        in_container(
            "mkdir -p ~/.codex && umask 077 && printf '%s' '{\"OPENAI_API_KEY\": \"sk-stand-in\"}' "
            ">~/.codex/auth.json && printf '[projects.\"/code\"]\\ntrust_level = \"trusted\"\\n' "
            ">~/.codex/config.toml");
        stand_in_->configure_codex("/home/drovanel/.codex/config.toml", "drovanel");
        secrets_->assign({{"OPENAI_API_KEY", Secret("sk-stand-in")}});
        manager_ = make_manager(kCodexCompactionSeconds);
    }
    void TearDown() override {
        manager_.reset();
        AgentProgramTest::TearDown();
    }

    std::unique_ptr<CodexProcessManager> make_manager(Seconds compaction_timeout) {
        return std::make_unique<CodexProcessManager>(manager_fields(), compaction_timeout);
    }

    // The stand-in's next replies, after those the requests so far used up.
    void script(const std::vector<Json>& replies) {
        Json all = Json::array();
        for (std::size_t i = 0; i < stand_in_->requests().size(); ++i)
            all.push_back(test::codex::message_reply("used"));
        for (const Json& next : replies) all.push_back(next);
        stand_in_->script(all);
    }

    static AnyMessage chat(const std::string& text) {
        ChatInputUserMessage request;
        request.text = text;
        return request;
    }

    // One line per message up to and with the completion of `request`, what failed after it.
    std::vector<std::string> until_completion(const AnyMessage& request) {
        test::Completion done = AgentProgramTest::until_completion(request);
        if (done.completion.empty()) done.described.emplace_back("no completion");
        if (done.is_failure) done.described.push_back(done.completion);
        return done.described;
    }

    // What a compaction must not leave behind: a tail, a tmux session or an interactive Codex.
    std::string leftovers() {
        return in_container("pgrep -a -x tail; pgrep -a -f '[c]odex resume'; tmux ls 2>/dev/null; true");
    }

    std::unique_ptr<CodexProcessManager> manager_;
};

TEST_F(ManagerWithCodex, RunsResumeAnInterruptedRunSucceedsAndAStopEndsARun) {
    // Nothing running: the interrupt completes at once.
    const AnyMessage idle = InterruptProcessUserMessage{};
    manager_->interrupt_current_message(idle);
    EXPECT_THAT(until_completion(idle),
                ElementsAre("RequestStartedAgentMessage", "RequestSuccessAgentMessage"));

    script({test::codex::message_reply("Hello there.")});
    const AnyMessage first = chat("Say hi");
    manager_->process_input_message(first);
    EXPECT_THAT(until_completion(first),
                ElementsAre("RequestStartedAgentMessage", HasSubstr("text Hello there."), "artifact USAGE",
                            "RequestSuccessAgentMessage"));
    EXPECT_EQ(state("user_instructions_" + first.base().message_id.str() + ".txt"), "Say hi");
    const std::optional<std::string> session_id = state("session_id");
    ASSERT_TRUE(session_id.has_value());
    EXPECT_EQ(state("token_and_cost_state"), R"({"tokens": 15, "cost_usd": 0})");

    // A run held in a long command: the interrupt ends it, and its request still succeeds.
    const std::size_t before = stand_in_->requests().size();
    script({test::codex::command_reply("call_sleep", "sleep 600"),
            test::codex::message_reply("Never asked for.")});
    const AnyMessage busy = chat("Sleep for a while");
    manager_->process_input_message(busy);
    wait_for_requests(before + 1);
    // Resumed: the run carries the first turn.
    EXPECT_THAT(request_body(before), HasSubstr("Hello there."));
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (in_container("pgrep -f '[s]leep 600' || true").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Codex's own session file records commands in its own form; an unfinished command of the form
    // the repair knows goes in, and must be the only line the interrupt takes out.
    const std::optional<std::string> session_file = get_codex_session_file_path(environment(), *session_id);
    ASSERT_TRUE(session_file.has_value());
    const std::string pending =
        R"({"type":"item.started","item":{"id":"item_sleep","type":"command_execution","command":"sleep 600"}})";
    // Appended, not rewritten: Codex may still be adding lines of its own.
    const std::string recorded = environment().read_file(*session_file);
    in_container("printf '%s\\n' " + shell_quote(pending) + " >> " + shell_quote(*session_file));
    const AnyMessage interrupt = InterruptProcessUserMessage{};
    manager_->interrupt_current_message(interrupt);
    const std::vector<std::string> interrupted = until_completion(interrupt);
    EXPECT_THAT(interrupted, Not(Contains(HasSubstr("warning: "))));
    EXPECT_EQ(interrupted.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(until_completion(busy).back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(manager_->get_exception_if_exists(), nullptr);
    const std::string repaired = environment().read_file(*session_file);
    EXPECT_THAT(repaired, Not(HasSubstr("item_sleep")));
    EXPECT_THAT(repaired, HasSubstr(recorded.substr(0, 200)));

    // A stop ends a run whose reply is held, within its budget.
    script({held(test::codex::message_reply("Never sent."), "/tmp/never")});
    const std::size_t before_stop = stand_in_->requests().size();
    const AnyMessage waiting = chat("Wait for me");
    manager_->process_input_message(waiting);
    wait_for_requests(before_stop + 1);
    const auto started = std::chrono::steady_clock::now();
    // The budget leaves a loaded run room for the container's exec to end (an unmended stop waits
    // for the held reply, that is for ever).
    manager_->stop(30.0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(until_completion(waiting).back(), "RequestStoppedAgentMessage");
}

TEST_F(ManagerWithCodex, CompactionSummarisesThroughTheInteractiveProgramAndLeavesNothingRunning) {
    script({test::codex::message_reply("Hello there.")});
    const AnyMessage first = chat("Say hi");
    manager_->process_input_message(first);
    EXPECT_EQ(until_completion(first).back(), "RequestSuccessAgentMessage");

    // The compaction's model request is held: a chat meanwhile is refused.
    const std::size_t before = stand_in_->requests().size();
    script({held(test::codex::message_reply("The user said hi."), "/tmp/release-compaction")});
    const AnyMessage compact = CompactTaskUserMessage{};
    manager_->process_compact_message(compact);
    wait_for_requests(before + 1);
    try {
        manager_->process_input_message(chat("Too soon"));
        ADD_FAILURE() << "a chat ran during a compaction";
    } catch (const IllegalOperationError& error) {
        EXPECT_STREQ(error.what(), "Cannot process new message while last message is still being processed");
    }
    in_container("touch /tmp/release-compaction");
    const std::vector<std::string> compacted = until_completion(compact);
    EXPECT_THAT(compacted,
                Contains(::testing::AllOf(HasSubstr("summary: "), HasSubstr("The user said hi."))));
    EXPECT_EQ(compacted.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(leftovers(), "");

    // The interactive program never writes its record: the deadline ends the compaction with a
    // warning, and the tail and the tmux session end with it.
    manager_.reset();
    manager_ = make_manager(Seconds(4.0));
    script({held(test::codex::message_reply("Never sent."), "/tmp/never")});
    const AnyMessage stuck = CompactTaskUserMessage{};
    manager_->process_compact_message(stuck);
    const std::vector<std::string> failed = until_completion(stuck);
    EXPECT_THAT(failed, Contains("warning: Failed to compact history for Codex"));
    EXPECT_THAT(failed, Not(Contains(HasSubstr("summary: "))));
    EXPECT_EQ(failed.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(leftovers(), "");
}

}  // namespace codex_process_manager_itest_detail
}  // namespace drovanel
