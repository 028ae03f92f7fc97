#include "web/stream/chat_conversion.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/enum.hpp"
#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel {
namespace chat_conversion_detail {

ChatMessage empty_assistant_message(const AgentMessageID& id) {
    return ChatMessage{.role = ChatMessageRole::ASSISTANT, .id = id, .content = {}};
}

// A new message with `blocks` after the content of `message`.
ChatMessage with_blocks_appended(const ChatMessage& message, const std::vector<ContentBlockTypes>& blocks) {
    ChatMessage changed = message;
    changed.content.insert(changed.content.end(), blocks.begin(), blocks.end());
    return changed;
}

// The response blocks a chat shows, in order: a tool result takes the place of its tool use.
ChatMessage with_response_blocks(const ChatMessage& message, const std::vector<ContentBlockTypes>& blocks) {
    ChatMessage changed = message;
    for (const auto& block : blocks) {
        if (std::holds_alternative<TextBlock>(block) || std::holds_alternative<ToolUseBlock>(block)) {
            changed.content.push_back(block);
        } else if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
            const auto use =
                std::find_if(changed.content.begin(), changed.content.end(), [&](const auto& held) {
                    const auto* tool_use = std::get_if<ToolUseBlock>(&held);
                    return tool_use != nullptr && tool_use->id == result->tool_use_id;
                });
            if (use != changed.content.end()) {
                *use = block;
            } else {
                changed.content.push_back(block);
            }
        }
    }
    return changed;
}

std::string exception_text(const SerializedException& error) {
    return fmt::format("{}: {}", error.exception, format_args_repr(error.args));
}

WarningBlock warning_block_from(const WarningMessage& warning) {
    WarningBlock block{.message = warning.message};
    if (warning.error) {
        const ErrorBlock cause = error_block_from(*warning.error);
        block.traceback = cause.traceback;
        block.warning_type = cause.error_type;
    }
    return block;
}

class Conversion {
  public:
    Conversion(const TaskID& task_id, CompletedMessageMap& completed, const std::optional<TaskUpdate>& state)
        : completed_(completed) {
        update_.task_id = task_id;
        if (state) {
            update_.queued_chat_messages = state->queued_chat_messages;
            update_.in_progress_chat_message = state->in_progress_chat_message;
            update_.in_progress_user_message_id = state->in_progress_user_message_id;
            update_.feedback_by_message_id = state->feedback_by_message_id;
        }
    }

    void add(const TaskStreamItem& item) {
        if (const auto* record = std::get_if<TaskLogRecord>(&item)) {
            add_log(*record);
        } else {
            std::get<AnyMessage>(item).visit([this](const auto& message) { add_message(message); });
        }
    }

    TaskUpdate finish() && {
        update_.updated_artifacts.assign(artifacts_.begin(), artifacts_.end());
        return std::move(update_);
    }

  private:
    void complete(ChatMessage message) {
        // Only user messages are ever looked up again (by snapshot outcomes).
        if (message.role == ChatMessageRole::USER) completed_.insert_or_assign(message.id, message);
        update_.chat_messages.push_back(std::move(message));
    }

    ChatMessage in_progress_or_new(const AgentMessageID& id) const {
        return update_.in_progress_chat_message.value_or(empty_assistant_message(id));
    }

    void add_log(const TaskLogRecord& record) {
        if (!record.is_object() || !record.contains("text") || !record.at("text").is_string()) {
            throw Error("A log record without a text");
        }
        update_.logs.push_back(reformat_log_line(record.at("text").get_ref<const std::string&>()));
    }

    // An error or a warning: into the message in progress, else a message of its own at once.
    void add_problem(const AgentMessageID& id, ContentBlockTypes block) {
        if (update_.in_progress_chat_message) {
            update_.in_progress_chat_message =
                with_blocks_appended(*update_.in_progress_chat_message, {block});
        } else {
            complete(with_blocks_appended(empty_assistant_message(id), {block}));
        }
    }

    void resend_with(const std::optional<AgentMessageID>& id, auto change) {
        if (!id) return;
        const auto found = completed_.find(*id);
        if (found == completed_.end()) return;
        ChatMessage again = found->second;
        change(again);
        complete(std::move(again));
    }

    void add_message(const ChatInputUserMessage& message) {
        ChatMessage queued{.role = ChatMessageRole::USER, .id = message.message_id, .content = {}};
        queued.content.emplace_back(TextBlock{.text = message.text.value_or("")});
        for (const auto& file : message.files) queued.content.emplace_back(FileBlock{.source = file});
        update_.queued_chat_messages.push_back(std::move(queued));
    }

    void add_message(const CommandInputUserMessage& message) {
        ChatMessage queued{.role = ChatMessageRole::USER, .id = message.message_id, .content = {}};
        queued.content.emplace_back(
            CommandBlock{.command = message.text.value_or(""), .is_automated = message.is_automated_command});
        update_.queued_chat_messages.push_back(std::move(queued));
    }

    void add_message(const RequestStartedAgentMessage& message) {
        auto& queue = update_.queued_chat_messages;
        const auto found = std::find_if(queue.begin(), queue.end(), [&](const ChatMessage& queued) {
            return queued.id == message.request_id;
        });
        // Compaction and interrupt requests are never queued.
        if (found == queue.end()) return;
        ChatMessage started = std::move(*found);
        queue.erase(found);
        complete(std::move(started));
        update_.in_progress_user_message_id = message.request_id;
    }

    void add_message(const RemoveQueuedMessageAgentMessage& message) {
        std::erase_if(update_.queued_chat_messages,
                      [&](const ChatMessage& queued) { return queued.id == message.removed_message_id; });
    }

    void add_message(const ResponseBlockAgentMessage& message) {
        update_.in_progress_chat_message =
            with_response_blocks(in_progress_or_new(message.message_id), message.content);
    }

    void add_message(const ResumeAgentResponseRunnerMessage& message) {
        update_.in_progress_chat_message =
            with_blocks_appended(in_progress_or_new(message.message_id), {ResumeResponseBlock{}});
    }

    void add_message(const ContextSummaryMessage& message) {
        complete(with_blocks_appended(in_progress_or_new(message.message_id),
                                      {ContextSummaryBlock{.text = message.content}}));
        update_.in_progress_chat_message.reset();
    }

    void add_message(const RequestSuccessAgentMessage& message) {
        if (!is_in_progress_request(message.request_id) || !update_.in_progress_chat_message) return;
        complete(*std::exchange(update_.in_progress_chat_message, std::nullopt));
        update_.in_progress_user_message_id.reset();
    }

    void add_message(const RequestFailureAgentMessage& message) {
        std::vector<ContentBlockTypes> blocks;
        if (message.error) {
            blocks.emplace_back(error_block_from(*message.error));
        } else {
            log::error("Expected SerializedException, got {}", "None");
        }
        update_.in_progress_chat_message =
            with_blocks_appended(in_progress_or_new(message.message_id), blocks);
        if (!is_in_progress_request(message.request_id)) return;
        complete(*std::exchange(update_.in_progress_chat_message, std::nullopt));
        update_.in_progress_user_message_id.reset();
    }

    void add_message(const ForkAgentSystemMessage& message) {
        if (!message.fork_point_chat_message_id) throw Error("A fork without its fork point");
        ContentBlockTypes block;
        if (message.parent_task_id == update_.task_id) {
            if (!message.child_task_id) throw Error("A fork without its child task");
            block = ForkedToBlock{.forked_to_task_id = *message.child_task_id};
        } else {
            if (!message.parent_task_id) throw Error("A fork without its parent task");
            block = ForkedFromBlock{.forked_from_task_id = *message.parent_task_id};
        }
        update_.inserted_messages.push_back(InsertedChatMessage{
            .message = with_blocks_appended(empty_assistant_message(message.message_id), {block}),
            .after_message_id = *message.fork_point_chat_message_id});
    }

    template <class T>
    requires std::derived_from<T, ErrorMessage> &&
        (!std::same_as<T, RequestFailureAgentMessage>)void add_message(const T& message) {
        add_problem(message.message_id, error_block_from(message.error));
    }

    template <class T>
    requires std::derived_from<T, WarningMessage>
    void add_message(const T& message) { add_problem(message.message_id, warning_block_from(message)); }

    void add_message(const UpdatedArtifactAgentMessage& message) {
        if (const auto type = parse_enum<ArtifactType>(message.artifact.name)) artifacts_.insert(*type);
    }

    void add_message(const AgentSnapshotRunnerMessage& message) {
        resend_with(message.for_user_message_id, [&](ChatMessage& again) {
            if (message.image) again.snapshot_id = image_id_text(*message.image);
        });
    }

    void add_message(const AgentSnapshotFailureRunnerMessage& message) {
        resend_with(message.for_user_message_id, [](ChatMessage& again) { again.did_snapshot_fail = true; });
    }

    void add_message(const CheckLaunchedRunnerMessage& message) {
        update_.check_update_messages.emplace_back(message);
    }
    void add_message(const CheckFinishedRunnerMessage& message) {
        update_.check_update_messages.emplace_back(message);
    }
    void add_message(const ChecksDefinedRunnerMessage& message) {
        update_.check_update_messages.emplace_back(message);
    }
    void add_message(const CheckOutputRunnerMessage& message) {
        update_.new_check_output_messages.push_back(message);
    }

    void add_message(const MessageFeedbackUserMessage& message) {
        if (!message.feedback_message_id) return;
        const std::string key(message.feedback_message_id->str());
        if (!message.feedback_type || *message.feedback_type == "none") {
            update_.feedback_by_message_id.erase(key);
        } else {
            update_.feedback_by_message_id.insert_or_assign(key, *message.feedback_type);
        }
    }

    // Task status, environment, compaction and stop requests, skipped and stopped completions,
    // server-ready, MCP-state and local-sync messages.
    template <class T>
    void add_message(const T&) {}

    bool is_in_progress_request(const AgentMessageID& request_id) const {
        return update_.in_progress_user_message_id && *update_.in_progress_user_message_id == request_id;
    }

    CompletedMessageMap& completed_;
    TaskUpdate update_;
    std::set<ArtifactType> artifacts_;
};

}  // namespace chat_conversion_detail

ErrorBlock error_block_from(const SerializedException& error) {
    const bool is_text_first =
        !error.args.empty() && !error.args.front().is_exception() && error.args.front().value().is_string();
    return ErrorBlock{
        .message = is_text_first ? error.args.front().value().get<std::string>()
                                 : chat_conversion_detail::exception_text(error),
        .traceback = error.as_formatted_traceback(),
        .error_type = error.exception,
    };
}

std::string reformat_log_line(std::string_view text) {
    const auto first = text.find('|');
    if (first == std::string_view::npos) return std::string(text);
    const auto second = text.find('|', first + 1);
    if (second == std::string_view::npos) return std::string(text);
    const std::string_view rest = text.substr(second + 1);
    const auto dash = rest.find("- ");
    if (dash == std::string_view::npos) return std::string(text);
    std::string_view message = rest.substr(dash + 2);
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto start = message.find_first_not_of(kSpace);
    message = start == std::string_view::npos ? std::string_view{} : message.substr(start);
    message = message.substr(0, message.find_last_not_of(kSpace) + 1);
    return fmt::format("{}|{}| {}", text.substr(0, first), text.substr(first + 1, second - first - 1),
                       message);
}

TaskUpdate convert_agent_messages_to_task_update(const std::vector<TaskStreamItem>& new_messages,
                                                 const TaskID& task_id,
                                                 CompletedMessageMap& completed_message_by_id,
                                                 const std::optional<TaskUpdate>& current_state) {
    chat_conversion_detail::Conversion conversion(task_id, completed_message_by_id, current_state);
    for (const auto& item : new_messages) {
        try {
            conversion.add(item);
        } catch (const std::exception& e) {
            const auto* message = std::get_if<AnyMessage>(&item);
            log_exception(e, "Skipped a {} of task {} that cannot be shown",
                          message ? std::string(message->object_type()) : std::string("log record"),
                          task_id.str());
        }
    }
    return std::move(conversion).finish();
}

}  // namespace drovanel
