#include "web/stream/chat_conversion.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace chat_conversion_test {

const TaskID kTask("tsk_01jqdrp9q6f6ftv0dyprbbmcxr");
const TaskID kOtherTask("tsk_01jqdrp9q6f6ftv0dyprbbmcxt");
const ProjectID kProject("prj_01jqdrp9q6f6ftv0dyprbbmcxs");

// Message ids by the short names the cases use, and back.
class Names {
  public:
    const AgentMessageID& id(const std::string& name) {
        auto found = ids_.find(name);
        if (found == ids_.end()) {
            found = ids_.emplace(name, AgentMessageID()).first;
            names_.emplace(found->second.str(), name);
        }
        return found->second;
    }
    std::string name(const AgentMessageID& id) const {
        const auto found = names_.find(id.str());
        return found == names_.end() ? id.str() : found->second;
    }

  private:
    std::map<std::string, AgentMessageID> ids_;
    std::map<std::string, std::string> names_;
};

Names names;

const AgentMessageID& id(const std::string& name) {
    return names.id(name);
}

template <class T>
T with_id(T message, const std::string& name) {
    message.message_id = id(name);
    return message;
}

SerializedException error(json::Json first_argument, std::string type = "drovanel.agents.AgentCrashedError") {
    SerializedException serialized;
    serialized.exception = std::move(type);
    serialized.args.emplace_back(std::move(first_argument));
    serialized.traceback_dict = {{"frames", {{{"filename", "run.cpp"}, {"name", "run"}, {"lineno", 7}}}}};
    return serialized;
}

TaskStreamItem chat(const std::string& name, std::string text, std::vector<std::string> files = {}) {
    ChatInputUserMessage message;
    message.text = std::move(text);
    message.files = std::move(files);
    return AnyMessage(with_id(message, name));
}
TaskStreamItem command(const std::string& name, std::string text, bool is_automated) {
    CommandInputUserMessage message;
    message.text = std::move(text);
    message.is_automated_command = is_automated;
    return AnyMessage(with_id(message, name));
}
TaskStreamItem started(const std::string& request) {
    RequestStartedAgentMessage message;
    message.request_id = id(request);
    return AnyMessage(message);
}
TaskStreamItem removed(const std::string& queued) {
    RemoveQueuedMessageAgentMessage message;
    message.removed_message_id = id(queued);
    return AnyMessage(message);
}
TaskStreamItem response(const std::string& name, std::vector<ContentBlockTypes> blocks) {
    ResponseBlockAgentMessage message;
    message.assistant_message_id = AssistantMessageID("msg_1");
    message.content = std::move(blocks);
    return AnyMessage(with_id(message, name));
}
TaskStreamItem success(const std::string& request) {
    RequestSuccessAgentMessage message;
    message.request_id = id(request);
    return AnyMessage(message);
}
TaskStreamItem failure(const std::string& name, const std::string& request,
                       std::optional<SerializedException> cause) {
    RequestFailureAgentMessage message;
    message.request_id = id(request);
    message.error = std::move(cause);
    return AnyMessage(with_id(message, name));
}
TaskStreamItem crashed(const std::string& name, SerializedException cause) {
    AgentCrashedRunnerMessage message;
    message.error = std::move(cause);
    return AnyMessage(with_id(message, name));
}
TaskStreamItem warning(const std::string& name, std::string text, std::optional<SerializedException> cause) {
    WarningAgentMessage message;
    message.message = std::move(text);
    message.error = std::move(cause);
    return AnyMessage(with_id(message, name));
}
TaskStreamItem summary(const std::string& name, std::string text) {
    ContextSummaryMessage message;
    message.content = std::move(text);
    return AnyMessage(with_id(message, name));
}
TaskStreamItem resumed(const std::string& name) {
    ResumeAgentResponseRunnerMessage message;
    message.for_user_message_id = id("u1");
    return AnyMessage(with_id(message, name));
}
TaskStreamItem snapshot(const std::string& user, std::optional<std::string> image) {
    AgentSnapshotRunnerMessage message;
    message.for_user_message_id = id(user);
    if (image) message.image = LocalDockerImage{.image_id = DockerImageID(*image), .project_id = kProject};
    return AnyMessage(message);
}
TaskStreamItem snapshot_failed(const std::string& user) {
    AgentSnapshotFailureRunnerMessage message;
    message.for_user_message_id = id(user);
    return AnyMessage(message);
}
TaskStreamItem feedback(const std::string& target, std::string type) {
    MessageFeedbackUserMessage message;
    message.feedback_message_id = id(target);
    message.feedback_type = std::move(type);
    return AnyMessage(message);
}
TaskStreamItem artifact(std::string name) {
    UpdatedArtifactAgentMessage message;
    message.artifact.name = std::move(name);
    message.artifact.url = "file:///telvo_addons/artifacts/x";
    return AnyMessage(message);
}
TaskStreamItem fork(const std::string& name, const TaskID& parent, const TaskID& child,
                    const std::string& point) {
    ForkAgentSystemMessage message;
    message.parent_task_id = parent;
    message.child_task_id = child;
    message.fork_point_chat_message_id = id(point);
    return AnyMessage(with_id(message, name));
}
TaskStreamItem log_line(std::string text) {
    return TaskLogRecord{{"text", std::move(text)}};
}

ToolUseBlock tool_use(std::string tool_id) {
    return ToolUseBlock{.id = ToolUseID(std::move(tool_id)), .name = "Bash"};
}
ToolResultBlock tool_result(std::string tool_id) {
    return ToolResultBlock{.tool_use_id = ToolUseID(std::move(tool_id)),
                           .tool_name = "Bash",
                           .invocation_string = "ls",
                           .content = GenericToolContent{.text = "a b"}};
}

std::string describe(const ContentBlockTypes& block) {
    return std::visit(
        [](const auto& held) -> std::string {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, TextBlock>) return "text:" + held.text;
            if constexpr (std::is_same_v<T, FileBlock>) return "file:" + held.source;
            if constexpr (std::is_same_v<T, CommandBlock>)
                return "command:" + held.command + (held.is_automated ? "(automated)" : "");
            if constexpr (std::is_same_v<T, ToolUseBlock>) return "tool_use:" + held.id.str();
            if constexpr (std::is_same_v<T, ToolResultBlock>) return "tool_result:" + held.tool_use_id.str();
            if constexpr (std::is_same_v<T, ErrorBlock>)
                return "error:" + held.message + "/" + held.error_type;
            if constexpr (std::is_same_v<T, WarningBlock>)
                return "warning:" + held.message + "/" + held.warning_type.value_or("null");
            if constexpr (std::is_same_v<T, ContextSummaryBlock>) return "summary:" + held.text;
            if constexpr (std::is_same_v<T, ResumeResponseBlock>) return "resume";
            if constexpr (std::is_same_v<T, ForkedToBlock>)
                return std::string("forked_to:") + (held.forked_to_task_id == kOtherTask ? "other" : "?");
            if constexpr (std::is_same_v<T, ForkedFromBlock>)
                return std::string("forked_from:") + (held.forked_from_task_id == kOtherTask ? "other" : "?");
            return "?";
        },
        block);
}

std::string describe(const ChatMessage& message) {
    std::string text =
        (message.role == ChatMessageRole::USER ? "user " : "assistant ") + names.name(message.id) + "[";
    for (std::size_t i = 0; i < message.content.size(); ++i)
        text += (i ? ", " : "") + describe(message.content[i]);
    text += "]";
    if (message.snapshot_id) text += " snapshot=" + *message.snapshot_id;
    if (message.did_snapshot_fail) text += " snapshot failed";
    return text;
}

std::string describe(const std::vector<ChatMessage>& messages) {
    std::string text;
    for (const auto& message : messages) text += (text.empty() ? "" : "; ") + describe(message);
    return text;
}

// The parts of an update the chat cases look at, one line each.
std::string describe(const TaskUpdate& update) {
    std::string text = "chat: " + describe(update.chat_messages) + "\n";
    text += "in progress: " +
            (update.in_progress_chat_message ? describe(*update.in_progress_chat_message) : "-") + "\n";
    text += "queue: " + describe(update.queued_chat_messages) + "\n";
    text += "request: " +
            (update.in_progress_user_message_id ? names.name(*update.in_progress_user_message_id) : "-");
    for (const auto& inserted : update.inserted_messages) {
        text +=
            "\ninserted: " + describe(inserted.message) + " after " + names.name(inserted.after_message_id);
    }
    for (const auto& [target, type] : update.feedback_by_message_id) {
        text += "\nfeedback: " + names.name(AgentMessageID(target)) + "=" + type;
    }
    for (const auto& line : update.logs) text += "\nlog: " + line;
    return text;
}

struct ChatCase {
    std::string name;
    std::vector<std::vector<TaskStreamItem>> batches;
    std::string last_update;
};

TEST(ChatConversionTest, BatchesBecomeTheChatTheFrontendShows) {
    const std::vector<ChatCase> cases = {
        {"two inputs are queued; starting the first moves only it into the chat",
         {{chat("u1", "first", {"/tmp/a.png"}), chat("u2", "second"), started("u1")}},
         "chat: user u1[text:first, file:/tmp/a.png]\nin progress: -\nqueue: user u2[text:second]\nrequest: "
         "u1"},
        {"a command input is queued with its automated flag",
         {{command("c1", "make test", true)}},
         "chat: \nin progress: -\nqueue: user c1[command:make test(automated)]\nrequest: -"},
        {"a request never queued (a compaction) changes nothing",
         {{chat("u1", "hi"), started("compact")}},
         "chat: \nin progress: -\nqueue: user u1[text:hi]\nrequest: -"},
        {"removing a queued message drops it",
         {{chat("u1", "hi"), chat("u2", "there"), removed("u1")}},
         "chat: \nin progress: -\nqueue: user u2[text:there]\nrequest: -"},
        {"a tool result in a later batch takes its tool use's place",
         {{chat("u1", "go"), started("u1"),
           response("r1", {TextBlock{.text = "looking"}, tool_use("t1"), tool_use("t2")})},
          {response("r2", {tool_result("t1"), TextBlock{.text = "done"}})}},
         "chat: \nin progress: assistant r1[text:looking, tool_result:t1, tool_use:t2, text:done]\nqueue: "
         "\nrequest: u1"},
        {"a tool result without its tool use is appended; other block kinds are not taken",
         {{response("r1", {tool_result("t9"), ContextSummaryBlock{.text = "no"}, ErrorBlock{}})}},
         "chat: \nin progress: assistant r1[tool_result:t9]\nqueue: \nrequest: -"},
        {"a success for the request in progress completes the answer",
         {{chat("u1", "go"), started("u1"), response("r1", {TextBlock{.text = "ok"}})}, {success("u1")}},
         "chat: assistant r1[text:ok]\nin progress: -\nqueue: \nrequest: -"},
        {"a success with no answer received keeps the request",
         {{chat("u1", "go"), started("u1"), success("u1")}},
         "chat: user u1[text:go]\nin progress: -\nqueue: \nrequest: u1"},
        {"a success for another request leaves the answer open",
         {{chat("u1", "go"), started("u1"), response("r1", {TextBlock{.text = "ok"}}), success("u9")}},
         "chat: user u1[text:go]\nin progress: assistant r1[text:ok]\nqueue: \nrequest: u1"},
        {"a failure adds its error and completes the answer of its request",
         {{chat("u1", "go"), started("u1"), response("r1", {TextBlock{.text = "ok"}}),
           failure("f1", "u1", error("rate limited"))}},
         "chat: user u1[text:go]; assistant r1[text:ok, error:rate "
         "limited/drovanel.agents.AgentCrashedError]\n"
         "in progress: -\nqueue: \nrequest: -"},
        {"a failure for another request adds its error but leaves the answer open",
         {{failure("f1", "u9", error("late"))}},
         "chat: \nin progress: assistant f1[error:late/drovanel.agents.AgentCrashedError]\nqueue: \nrequest: "
         "-"},
        {"a failure without an error starts an empty answer",
         {{chat("u1", "go"), started("u1"), failure("f1", "u1", std::nullopt)}},
         "chat: user u1[text:go]; assistant f1[]\nin progress: -\nqueue: \nrequest: -"},
        {"a crash with nothing in progress is a message of its own under the crash's id",
         {{crashed("x1", error(json::Json(3), "drovanel.agents.AgentCrashedError"))}},
         "chat: assistant x1[error:drovanel.agents.AgentCrashedError: "
         "(3,)/drovanel.agents.AgentCrashedError]\n"
         "in progress: -\nqueue: \nrequest: -"},
        {"a warning joins the answer in progress; one without a cause has no type",
         {{response("r1", {TextBlock{.text = "a"}}), warning("w1", "slow disk", std::nullopt)},
          {warning("w2", "retrying", error("timeout", "TimeoutError"))}},
         "chat: \nin progress: assistant r1[text:a, warning:slow disk/null, warning:retrying/TimeoutError]\n"
         "queue: \nrequest: -"},
        {"a context summary closes the answer but not the request",
         {{chat("u1", "go"), started("u1"), response("r1", {TextBlock{.text = "a"}}),
           summary("s1", "so far")}},
         "chat: user u1[text:go]; assistant r1[text:a, summary:so far]\nin progress: -\nqueue: \nrequest: "
         "u1"},
        {"a resumed answer starts with its marker",
         {{resumed("m1"), response("r1", {TextBlock{.text = "again"}})}},
         "chat: \nin progress: assistant m1[resume, text:again]\nqueue: \nrequest: -"},
        {"a snapshot re-sends its completed user message with the image id; an unknown one changes nothing",
         {{chat("u1", "go"), started("u1")}, {snapshot("u1", "sha256:abc"), snapshot("u7", "sha256:def")}},
         "chat: user u1[text:go] snapshot=sha256:abc\nin progress: -\nqueue: \nrequest: u1"},
        {"a snapshot without an image re-sends the message unchanged; a failure sets its flag",
         {{chat("u1", "go"), started("u1")}, {snapshot("u1", std::nullopt), snapshot_failed("u1")}},
         "chat: user u1[text:go]; user u1[text:go] snapshot failed\nin progress: -\nqueue: \nrequest: u1"},
        {"feedback none removes the entry; other types set it; the whole map is sent",
         {{feedback("r1", "positive"), feedback("r2", "negative")}, {feedback("r1", "none")}},
         "chat: \nin progress: -\nqueue: \nrequest: -\nfeedback: r2=negative"},
        {"the parent sees a forked-to marker, the child a forked-from one",
         {{fork("k1", kTask, kOtherTask, "u1"), fork("k2", kOtherTask, kTask, "u2")}},
         "chat: \nin progress: -\nqueue: \nrequest: -\ninserted: assistant k1[forked_to:other] after u1\n"
         "inserted: assistant k2[forked_from:other] after u2"},
        {"log lines lose their location; one without separators is kept",
         {{log_line("2026-03-01 10:00:00.000 | INFO     | drovanel.run:42 {task} - Running `make` \n"),
           log_line("plain text"), log_line("a | b | no dash here")}},
         "chat: \nin progress: -\nqueue: \nrequest: -\nlog: 2026-03-01 10:00:00.000 | INFO     | Running "
         "`make`\n"
         "log: plain text\nlog: a | b | no dash here"},
        {"an item no rule can apply to is skipped, the rest of the batch converts",
         {{chat("u1", "go"), started("u1"),
           crashed("x1",
                   [] {
                       auto broken = error("boom");
                       broken.traceback_dict = json::Json{{"frames", "not a list"}};
                       return broken;
                   }()),
           TaskLogRecord{{"level", "INFO"}}, fork("k1", kTask, kOtherTask, "u1"),
           response("r1", {TextBlock{.text = "fine"}})}},
         "chat: user u1[text:go]\nin progress: assistant r1[text:fine]\nqueue: \nrequest: u1\n"
         "inserted: assistant k1[forked_to:other] after u1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CompletedMessageMap completed;
        std::optional<TaskUpdate> state;
        for (const auto& batch : test.batches) {
            state = convert_agent_messages_to_task_update(batch, kTask, completed, state);
        }
        EXPECT_EQ(describe(*state), test.last_update);
    }
}

TEST(ChatConversionTest, UpdateCarriesArtifactsChecksAndOnlyUserMessagesAreRemembered) {
    CheckLaunchedRunnerMessage launched;
    launched.check.name = "tests";
    CheckOutputRunnerMessage output;
    output.check_name = "tests";
    CompletedMessageMap completed;
    const TaskUpdate update = convert_agent_messages_to_task_update(
        {chat("u1", "go"), started("u1"), response("r1", {TextBlock{.text = "ok"}}), success("u1"),
         artifact("DIFF"), artifact("DIFF"), artifact("PLAN"), artifact("NOT_AN_ARTIFACT"),
         AnyMessage(launched), AnyMessage(output), AnyMessage(TaskStatusRunnerMessage{})},
        kTask, completed, std::nullopt);
    std::vector<ArtifactType> artifacts = update.updated_artifacts;
    std::sort(artifacts.begin(), artifacts.end());
    EXPECT_EQ(artifacts, (std::vector<ArtifactType>{ArtifactType::DIFF, ArtifactType::PLAN}));
    ASSERT_EQ(update.check_update_messages.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<CheckLaunchedRunnerMessage>(update.check_update_messages[0]));
    EXPECT_EQ(update.new_check_output_messages, std::vector<CheckOutputRunnerMessage>{output});
    EXPECT_TRUE(update.finished_request_ids.empty());
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed.begin()->first, id("u1"));
}

TEST(ChatConversionTest, ErrorBlockCarriesTheFormattedTraceback) {
    const ErrorBlock block = error_block_from(error("rate limited", "drovanel.llm.RateLimitError"));
    EXPECT_EQ(block.message, "rate limited");
    EXPECT_EQ(block.error_type, "drovanel.llm.RateLimitError");
    EXPECT_EQ(block.traceback,
              "Traceback (most recent call last):\n  File \"run.cpp\", line 7, in run\n\n"
              "drovanel.llm.RateLimitError: ('rate limited',)");
}

// Histories replayed batch by batch as a stream would: each update must be the recorded one. The
// assembled history holds what a run leaves (a turn with tools and a diff, a snapshot, a check, a
// failed turn, a snapshot failure, feedback and log lines) and the items a real run rarely gives; the
// other is a real Claude Code run with the batches its transactions committed, captured by
// tasks/run/stored_history_capture_itest.cpp. DROVANEL_REWRITE_GOLDEN=1 writes the recordings.
// Tracebacks show a frame's source line when its file is at hand: the recorded frames name files of
// the machine that ran, so the recordings keep the frames only.
void without_source_lines(json::Json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (key == "traceback" && member.is_string()) {
                std::string kept;
                std::istringstream lines(member.get<std::string>());
                for (std::string line; std::getline(lines, line);) {
                    if (!line.starts_with("    ")) kept += line + "\n";
                }
                if (!kept.empty()) kept.pop_back();
                member = kept;
            } else {
                without_source_lines(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) without_source_lines(item);
    }
}

TEST(ChatConversionTest, StoredHistoryReplaysToTheRecordedUpdates) {
    struct Case {
        std::string folder;  // below the test data, holding stored_history.jsonl and its golden
        std::size_t batch_count;
    };
    const std::vector<Case> cases = {
        {"", 4},
        {"claude-code-2.1.346", 28},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.folder);
        const std::string folder = std::string(DROVANEL_STREAM_TESTDATA) + "/" + row.folder;
        std::ifstream history(folder + "/stored_history.jsonl");
        ASSERT_TRUE(history) << folder;
        std::map<int, std::vector<TaskStreamItem>> batches;
        for (std::string line; std::getline(history, line);) {
            const json::Json entry = json::Json::parse(line);
            const json::Json& item = entry.at("item");
            if (item.contains("object_type")) {
                batches[entry.at("batch").get<int>()].emplace_back(model_load<AnyMessage>(item));
            } else {
                batches[entry.at("batch").get<int>()].emplace_back(TaskLogRecord(item));
            }
        }
        ASSERT_EQ(batches.size(), row.batch_count);
        CompletedMessageMap completed;
        std::optional<TaskUpdate> state;
        std::vector<std::string> updates;
        for (const auto& [number, batch] : batches) {
            state = convert_agent_messages_to_task_update(batch, kTask, completed, state);
            json::Json update = model_dump(*state);
            without_source_lines(update);
            updates.push_back(update.dump(2));
        }
        const std::string golden_path = folder + "/task_updates.golden.json";
        if (const char* rewrite = std::getenv("DROVANEL_REWRITE_GOLDEN");
            rewrite != nullptr && *rewrite == '1') {
            std::ofstream(golden_path) << "[\n" << fmt::format("{}", fmt::join(updates, ",\n")) << "\n]\n";
        }
        std::ifstream golden_file(golden_path);
        ASSERT_TRUE(golden_file) << golden_path;
        const json::Json golden = json::Json::parse(golden_file);
        ASSERT_EQ(golden.size(), updates.size());
        for (std::size_t i = 0; i < updates.size(); ++i) {
            EXPECT_EQ(json::Json::parse(updates[i]), golden.at(i)) << "update " << i + 1;
        }
    }
}

}  // namespace chat_conversion_test
}  // namespace drovanel
