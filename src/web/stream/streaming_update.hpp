#pragma once

// The frames of the websocket stream and the per-connection work behind them: the items every
// source puts into a connection's queue, the wait for the next batch of them, and the conversion
// of a batch into one `StreamingUpdate`.
//
//   auto queue = std::make_shared<StreamQueue>(StreamQueueLimits{});
//   StreamConversionState state;                          // one per connection
//   auto batch = wait_for_batch(*queue, stop, {});        // what is queued, or empty after the keep-alive
//   StreamingUpdate update = state.convert(*batch, settings);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/threads/events.hpp"
#include "services/data_model_service/data_model_service.hpp"
#include "services/task_service/task_service.hpp"
#include "web/stream/chat_conversion.hpp"
#include "web/views/stream_records.hpp"
#include "web/views/task_views.hpp"

namespace drovanel {

// One frame: what changed since the previous frame of the connection (the first: everything).
struct StreamingUpdate {
    std::map<TaskID, TaskUpdate> task_update_by_task_id;
    std::map<TaskID, CodingAgentTaskViewRecord> task_views_by_task_id;
    UserUpdate user_update;
    std::map<ProjectID, std::optional<LocalRepoInfo>> local_repo_info_by_project_id;
    std::vector<RequestID> finished_request_ids;
    bool operator==(const StreamingUpdate&) const = default;
    bool is_empty() const { return *this == StreamingUpdate{}; }
};
BOOST_DESCRIBE_STRUCT(StreamingUpdate, (),
                      (task_update_by_task_id, task_views_by_task_id, user_update,
                       local_repo_info_by_project_id, finished_request_ids))

// An item of a connection's queue. A bare message belongs inside a container: converting one is a
// programming error.
using StreamItem = std::variant<std::shared_ptr<const TaskMessageContainer>, CompletedTransaction,
                                LocalRepoInfo, TaskLogRecord, DrovanelSettings, AnyMessage>;

// What ends a connection whose client does not keep up.
struct StreamQueueLimits {
    // Items waiting in the queue.
    std::size_t max_items = 50'000;
};

// The client did not keep up: its queue passed its bound, or a frame was not written in time.
class ClientTooSlow : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// A connection's queue: many producers, one reader. Producers never block: past the bound the
// queue drops what comes and says so to its reader, which ends the connection. Always held by a
// shared_ptr: the adapters handed to the sources keep it alive, since a source may still deliver
// after the connection removed its subscription (a delivery copies the observers and puts after
// letting go of its lock).
class StreamQueue : public std::enable_shared_from_this<StreamQueue> {
  public:
    explicit StreamQueue(StreamQueueLimits limits = {}) : limits_(limits) {}

    // Any thread.
    void put(StreamItem item);
    // Everything queued, oldest first; ClientTooSlow once the bound was passed.
    std::vector<StreamItem> take_all();
    // Blocks until an item is queued, `stop` is set or `timeout` passed; returns whether there is one.
    bool wait(const ReadOnlyEvent& stop, std::chrono::milliseconds timeout);

    // Adapters for the sources that put into queues of their own types.
    std::shared_ptr<TaskMessageContainerQueue> task_container_queue();
    std::shared_ptr<CompletedTransactionQueue> completed_transaction_queue();

  private:
    StreamQueueLimits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<StreamItem> items_;
    bool is_overflowed_ = false;
};

struct BatchWaitOptions {
    // How often the stop signal is looked at while nothing comes (the stop also wakes the wait).
    std::chrono::milliseconds poll_interval{1'000};
    // An idle connection gets an empty batch this often.
    std::chrono::milliseconds keep_alive_interval{10'000};
};

// What is queued; else the first item to come and what queued behind it; else, after the
// keep-alive, an empty batch. ServerStopped once `stop` is set.
std::vector<StreamItem> wait_for_batch(StreamQueue& queue, const ReadOnlyEvent& stop,
                                       const BatchWaitOptions& options);

// A source of the user update: a completed transaction or the server settings. (A LocalRepoInfo
// is a programming error here.)
using UserUpdateSource = std::variant<CompletedTransaction, DrovanelSettings, LocalRepoInfo>;

// Notifications appended in order; projects by id, a later record replacing an earlier one at the
// earlier one's place; the last user settings and server settings win. No sources: the default.
UserUpdate build_user_update(const std::vector<UserUpdateSource>& sources);

// The conversion state of one connection: its views, each task's last update and completed chat
// messages. Owned by one reader at a time.
class StreamConversionState {
  public:
    StreamingUpdate convert(const std::vector<StreamItem>& batch, const DrovanelSettings& settings);

  private:
    std::map<TaskID, CodingAgentTaskView> view_by_task_id_;
    std::map<TaskID, TaskUpdate> update_by_task_id_;
    std::map<TaskID, CompletedMessageMap> completed_messages_by_task_id_;
};

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::StreamingUpdate);
