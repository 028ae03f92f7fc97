#include "web/stream/streaming_update.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "web/app/app.hpp"

namespace drovanel {
namespace streaming_update_detail {

// Puts what the task service publishes into the connection's queue, on the publishing thread.
class ForwardingContainerQueue final : public TaskMessageContainerQueue {
  public:
    explicit ForwardingContainerQueue(std::shared_ptr<StreamQueue> target) : target_(std::move(target)) {}

  protected:
    bool is_allowed(const std::shared_ptr<const TaskMessageContainer>& item) override {
        target_->put(item);
        return false;
    }

  private:
    std::shared_ptr<StreamQueue> target_;
};

class ForwardingTransactionQueue final : public CompletedTransactionQueue {
  public:
    explicit ForwardingTransactionQueue(std::shared_ptr<StreamQueue> target) : target_(std::move(target)) {}
    void put(CompletedTransaction completed_transaction) override {
        target_->put(std::move(completed_transaction));
    }

  private:
    std::shared_ptr<StreamQueue> target_;
};

std::optional<TaskID> task_id_of(const TaskLogRecord& record) {
    if (!record.is_object()) return std::nullopt;
    const auto found = record.find("task_id");
    if (found == record.end() || !found->is_string()) return std::nullopt;
    try {
        return TaskID(found->get<std::string>());
    } catch (const std::exception& e) {
        log::warning("A log record names no task: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace streaming_update_detail

void StreamQueue::put(StreamItem item) {
    {
        const std::lock_guard lock(mutex_);
        if (is_overflowed_) return;
        if (items_.size() >= limits_.max_items) {
            is_overflowed_ = true;
            items_.clear();
        } else {
            items_.push_back(std::move(item));
        }
    }
    changed_.notify_all();
}

std::vector<StreamItem> StreamQueue::take_all() {
    const std::lock_guard lock(mutex_);
    if (is_overflowed_) throw ClientTooSlow("Client too slow");
    std::vector<StreamItem> out(std::make_move_iterator(items_.begin()),
                                std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
}

bool StreamQueue::wait(const ReadOnlyEvent& stop, std::chrono::milliseconds timeout) {
    // The stop signal is an event of its own: look at it in short steps, so that a stop is noticed
    // at once whatever the slice.
    constexpr std::chrono::milliseconds kStopCheck{20};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (items_.empty() && !is_overflowed_) {
        if (stop.is_set()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        changed_.wait_until(lock, std::min(deadline, now + kStopCheck));
    }
    return true;
}

std::shared_ptr<TaskMessageContainerQueue> StreamQueue::task_container_queue() {
    return std::make_shared<streaming_update_detail::ForwardingContainerQueue>(shared_from_this());
}

std::shared_ptr<CompletedTransactionQueue> StreamQueue::completed_transaction_queue() {
    return std::make_shared<streaming_update_detail::ForwardingTransactionQueue>(shared_from_this());
}

std::vector<StreamItem> wait_for_batch(StreamQueue& queue, const ReadOnlyEvent& stop,
                                       const BatchWaitOptions& options) {
    auto batch = queue.take_all();
    if (!batch.empty()) return batch;
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        if (queue.wait(stop, options.poll_interval)) {
            batch = queue.take_all();
            if (!batch.empty()) return batch;
        }
        if (stop.is_set()) throw web::ServerStopped("Shutting down because the server is stopping.");
        if (std::chrono::steady_clock::now() - started > options.keep_alive_interval) return {};
    }
}

UserUpdate build_user_update(const std::vector<UserUpdateSource>& sources) {
    UserUpdate out;
    std::map<ProjectID, std::size_t> project_index;
    for (const auto& source : sources) {
        if (const auto* transaction = std::get_if<CompletedTransaction>(&source)) {
            for (const auto& model : transaction->updated_models) {
                if (const auto* notification = std::get_if<Notification>(&model)) {
                    out.notifications.push_back(*notification);
                } else if (const auto* project = std::get_if<Project>(&model)) {
                    const auto [found, is_new] =
                        project_index.try_emplace(project->object_id, out.projects.size());
                    if (is_new) {
                        out.projects.push_back(*project);
                    } else {
                        out.projects[found->second] = *project;
                    }
                } else if (const auto* user_settings = std::get_if<UserSettings>(&model)) {
                    out.user_settings = *user_settings;
                }
            }
        } else if (const auto* settings = std::get_if<DrovanelSettings>(&source)) {
            out.settings = *settings;
        } else {
            throw TypeError("should not have LocalRepoInfo models in user update");
        }
    }
    return out;
}

StreamingUpdate StreamConversionState::convert(const std::vector<StreamItem>& batch,
                                               const DrovanelSettings& settings) {
    StreamingUpdate out;
    std::vector<TaskID> changed_order;
    std::set<TaskID> changed;
    std::vector<TaskID> pending_order;
    std::map<TaskID, std::vector<TaskStreamItem>> pending;
    std::vector<UserUpdateSource> sources;
    const auto mark_changed = [&](const TaskID& task_id) {
        if (changed.insert(task_id).second) changed_order.push_back(task_id);
    };
    const auto append_pending = [&](const TaskID& task_id, TaskStreamItem item) {
        auto [found, is_new] = pending.try_emplace(task_id);
        if (is_new) pending_order.push_back(task_id);
        found->second.push_back(std::move(item));
    };

    for (const auto& item : batch) {
        if (const auto* container = std::get_if<std::shared_ptr<const TaskMessageContainer>>(&item)) {
            if (*container == nullptr) continue;
            for (const Task& task : (*container)->tasks) {
                if (!std::holds_alternative<AgentTaskInputsV1>(task.input_data)) continue;
                mark_changed(task.object_id);
                auto found = view_by_task_id_.find(task.object_id);
                if (found == view_by_task_id_.end()) {
                    auto view = create_initial_task_view(task, settings);
                    auto* coding_view = std::get_if<CodingAgentTaskView>(&view);
                    if (coding_view == nullptr)
                        throw AssertionError("an agent task must have a coding agent view");
                    found = view_by_task_id_.emplace(task.object_id, std::move(*coding_view)).first;
                }
                found->second.update_task(task);
            }
            for (const auto& [message, task_id] : (*container)->messages) {
                mark_changed(task_id);
                if (const auto view = view_by_task_id_.find(task_id); view != view_by_task_id_.end()) {
                    view->second.add_message(message);
                }
                append_pending(task_id, message);
            }
        } else if (const auto* transaction = std::get_if<CompletedTransaction>(&item)) {
            if (transaction->request_id) out.finished_request_ids.push_back(*transaction->request_id);
            sources.emplace_back(*transaction);
        } else if (const auto* server_settings = std::get_if<DrovanelSettings>(&item)) {
            sources.emplace_back(*server_settings);
        } else if (const auto* info = std::get_if<LocalRepoInfo>(&item)) {
            out.local_repo_info_by_project_id.insert_or_assign(info->project_id, *info);
        } else if (const auto* record = std::get_if<TaskLogRecord>(&item)) {
            const auto task_id = streaming_update_detail::task_id_of(*record);
            if (!task_id) continue;
            mark_changed(*task_id);
            append_pending(*task_id, *record);
        } else {
            throw TypeError("should not have Message models in streaming update");
        }
    }

    for (const auto& task_id : pending_order) {
        const auto previous = update_by_task_id_.find(task_id);
        std::optional<TaskUpdate> current_state;
        if (previous != update_by_task_id_.end()) current_state = previous->second;
        update_by_task_id_.insert_or_assign(
            task_id,
            convert_agent_messages_to_task_update(pending.at(task_id), task_id,
                                                  completed_messages_by_task_id_[task_id], current_state));
    }
    for (const auto& task_id : changed_order) {
        if (const auto view = view_by_task_id_.find(task_id); view != view_by_task_id_.end()) {
            out.task_views_by_task_id.emplace(task_id, view->second.to_record());
        }
        if (const auto update = update_by_task_id_.find(task_id); update != update_by_task_id_.end()) {
            out.task_update_by_task_id.emplace(task_id, update->second);
        }
    }
    if (!sources.empty()) out.user_update = build_user_update(sources);
    return out;
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::StreamingUpdate);
