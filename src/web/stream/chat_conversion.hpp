#pragma once

// Turns one batch of a task's new messages and log records into the task's next `TaskUpdate`: the
// chat the frontend shows, built from the typed messages agents, runners and users leave.
//
//   CompletedMessageMap completed;        // one per task and connection, kept across batches
//   std::optional<TaskUpdate> state;
//   for (const auto& batch : batches) {
//       state = convert_agent_messages_to_task_update(batch, task_id, completed, state);
//   }
//
// A batch never fails: an item no rule can apply to (an error whose stack cannot be read, a fork
// without its anchor) is logged and skipped, so one bad stored message cannot end every stream that
// replays it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "interfaces/chat/content_blocks.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "web/views/stream_records.hpp"

namespace drovanel {

struct SerializedException;

// A log record: a JSON object holding at least `text`, a formatted log line.
using TaskLogRecord = json::Json;
// One item of a batch.
using TaskStreamItem = std::variant<AnyMessage, TaskLogRecord>;

// The user chat messages completed on one connection, by id: the ones a snapshot outcome can name.
using CompletedMessageMap = std::map<AgentMessageID, ChatMessage>;

// The next update of `task_id` after `new_messages`, carrying the queue, the in-progress message and
// request and the feedback map over from `current_state`. Updates `completed_message_by_id`.
TaskUpdate convert_agent_messages_to_task_update(const std::vector<TaskStreamItem>& new_messages,
                                                 const TaskID& task_id,
                                                 CompletedMessageMap& completed_message_by_id,
                                                 const std::optional<TaskUpdate>& current_state);

// "time | LEVEL | location - message\n" -> "time | LEVEL | message"; other texts as they are.
std::string reformat_log_line(std::string_view text);

// The block an error shows as; throws when its stack cannot be read.
ErrorBlock error_block_from(const SerializedException& error);

}  // namespace drovanel
