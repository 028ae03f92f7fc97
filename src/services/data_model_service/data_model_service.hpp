#pragma once

// All stored state is read and written through the data model service, inside its transactions.
// A transaction offers a fixed set of named operations on the stored records (no free-form
// queries), so every query of the system stands in one place.
//
//   auto project = service.run_transaction(request_id, true, [&](DataModelTransaction& t) {
//       t.add_callback([] { notify(); });   // runs after the commit
//       return t.upsert_project(project);
//   });
//
// Two levels of access: DataModelTransaction (projects, user settings, notifications) for route
// handlers and most services, TaskAndDataModelTransaction (adds tasks and saved messages) for the
// task service and runners only, which publish task changes themselves. After a commit the
// callbacks run, then a CompletedTransaction goes to the observers of user changes.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/services/service.hpp"
#include "database/models/records.hpp"

namespace drovanel {

// The records observers of user changes receive; tasks and saved messages never appear.
using ObservableModel = std::variant<Notification, Project, UserSettings>;

// What one committed transaction wrote that observers may see, in write order.
struct CompletedTransaction {
    std::optional<RequestID> request_id;
    std::vector<ObservableModel> updated_models;
    bool operator==(const CompletedTransaction&) const = default;
};

// Where completed transactions are delivered; `put` is called from any thread.
class CompletedTransactionQueue {
  public:
    virtual ~CompletedTransactionQueue() = default;
    virtual void put(CompletedTransaction completed_transaction) = 0;
};

// The transaction was committed, then post-commit callbacks failed. Every callback ran and the
// observers received the transaction before this was raised: the data stays written.
class PostCommitCallbacksError : public Error {
  public:
    explicit PostCommitCallbacksError(std::vector<std::exception_ptr> failures);
    const std::vector<std::exception_ptr>& failures() const { return failures_; }

  private:
    std::vector<std::exception_ptr> failures_;
};

class DataModelTransaction {
  public:
    DataModelTransaction(std::optional<RequestID> request_id, TransactionID transaction_id)
        : request_id_(std::move(request_id)), transaction_id_(std::move(transaction_id)) {}
    virtual ~DataModelTransaction() = default;
    DataModelTransaction(const DataModelTransaction&) = delete;
    DataModelTransaction& operator=(const DataModelTransaction&) = delete;

    // The request the transaction serves.
    const std::optional<RequestID>& request_id() const { return request_id_; }
    const TransactionID& transaction_id() const { return transaction_id_; }

    // A callable to run after the commit; discarded when the transaction rolls back.
    virtual void add_callback(std::function<void()> callback) = 0;
    // Runs the callbacks in registration order, every one even after a failure, and returns the
    // failures. Called by the service only.
    virtual std::vector<std::exception_ptr> run_post_commit_hooks() = 0;

    // Takes the database's write lock now, ahead of the body's reads: a body that reads, decides on
    // what it read and writes calls it first, so that no other writer comes between its read and its
    // write. (Without it the lock comes with the first write.) Other transactions of this thread
    // that write meanwhile fail with DatabaseError BUSY.
    virtual void lock_for_writing() = 0;

    // Every read sees the transaction's own earlier writes. An upsert of a record equal by content
    // (all but `created_at`) to the stored version writes nothing and returns the stored version.
    virtual Project upsert_project(const Project& project) = 0;
    // The projects that are not deleted, of one organisation when given; no order.
    virtual std::vector<Project> get_projects(
        const std::optional<OrganizationReference>& organization_reference = std::nullopt) = 0;
    virtual UserSettings upsert_user_settings(const UserSettings& user_settings) = 0;
    virtual std::optional<UserSettings> get_user_settings(const UserReference& user_reference) = 0;
    // Stores default settings first when the user has none; not recorded as a write.
    virtual UserSettings get_or_create_user_settings(const UserReference& user_reference) = 0;
    // Deleted projects too.
    virtual std::optional<Project> get_project(const ProjectID& project_id) = 0;
    virtual Notification insert_notification(const Notification& notification) = 0;

  private:
    std::optional<RequestID> request_id_;
    TransactionID transaction_id_;
};

class TaskAndDataModelTransaction : public DataModelTransaction {
  public:
    using DataModelTransaction::DataModelTransaction;

    // As upsert_project, but a deleted stored task counts as none: storing it always writes.
    virtual Task upsert_task(const Task& task) = 0;
    // Absent when deleted.
    virtual std::optional<Task> get_task(const TaskID& task_id) = 0;
    // Not deleted, newest first.
    virtual std::vector<Task> get_tasks_for_user(const UserReference& user_reference) = 0;
    // Not deleted, `is_archived` as given, outcome among `outcomes` when given, oldest first, at most
    // `max_results` (the oldest) when given.
    virtual std::vector<Task> get_tasks_for_project(
        const ProjectID& project_id, bool is_archived,
        const std::optional<std::vector<TaskState>>& outcomes = {},
        std::optional<int> max_results = std::nullopt) = 0;
    // How many tasks `get_tasks_for_project` gives without outcomes or a limit.
    virtual std::size_t count_tasks_for_project(const ProjectID& project_id, bool is_archived) = 0;
    // The tasks of `get_tasks_for_project` (any outcome) as a list shows them, one at a time in its
    // order: every field of the record but `error`, and of the inputs and the state their kinds and,
    // for an agent task, only `initial_branch`, `system_prompt`, `title` and `branch_name`; their
    // other fields stay at their defaults. The database reads those few from the stored documents,
    // which are never decoded whole. `on_task` may take the task it is given; no list of them is
    // made (a task is over a kilobyte, and a list answer is all a list needs).
    virtual void for_each_task_outline(const ProjectID& project_id, bool is_archived,
                                       const std::function<void(Task& task)>& on_task) = 0;
    // The message's task must be stored already.
    virtual SavedAgentMessage insert_message(const SavedAgentMessage& message) = 0;
    // Every task, deleted ones too, oldest first.
    virtual std::vector<Task> get_all_tasks() = 0;
    // The tasks that are not deleted (archived ones too); no order.
    virtual std::vector<Task> get_active_tasks() = 0;
    // The task's saved messages in the order they were stored.
    virtual std::vector<SavedAgentMessage> get_messages_for_task(const TaskID& task_id) = 0;
    // The saved messages of each of `task_ids`, by task, each in the order they were stored; a task
    // without messages has no entry. One read for many tasks where the store can.
    virtual std::unordered_map<TaskID, std::vector<SavedAgentMessage>> get_messages_for_tasks(
        const std::vector<TaskID>& task_ids);
};

// Keeps the post-commit callbacks; every concrete transaction derives from it.
class BaseDataModelTransaction : public TaskAndDataModelTransaction {
  public:
    using TaskAndDataModelTransaction::TaskAndDataModelTransaction;

    void add_callback(std::function<void()> callback) override { callbacks_.push_back(std::move(callback)); }
    std::vector<std::exception_ptr> run_post_commit_hooks() override;

  private:
    std::vector<std::function<void()>> callbacks_;
};

// The service every stored read and write goes through.
//
// A transaction's body runs inside one database transaction: its normal end commits, an exception
// rolls back, skips callbacks and deliveries, and leaves. After the commit: the callbacks, the
// write events, then the observers. A user request (`is_user_request`) is delivered even when it
// wrote nothing observable, so a client learns its request finished.
class DataModelService : public Service {
  public:
    using Service::Service;

    template <class Body>
    decltype(auto) run_transaction(const std::optional<RequestID>& request_id, bool is_user_request,
                                   Body&& body) {
        return run_with<DataModelTransaction>(
            [&](const std::function<void(TaskAndDataModelTransaction&)>& inner) {
                do_run_transaction(request_id, is_user_request, inner);
            },
            body);
    }
    template <class Body>
    decltype(auto) run_transaction(const std::optional<RequestID>& request_id, Body&& body) {
        return run_transaction(request_id, true, std::forward<Body>(body));
    }

    // Registers `queue` for the user's changes, puts the current state on it (the user's settings,
    // then the organisation's projects), runs `body(queue)`, and removes the queue at the end.
    template <class Body>
    decltype(auto) observe_user_changes(const UserReference& user_reference,
                                        const OrganizationReference& organization_reference,
                                        const std::shared_ptr<CompletedTransactionQueue>& queue,
                                        Body&& body) {
        struct Registration {
            DataModelService& service;
            UserReference user;
            const CompletedTransactionQueue* queue;
            ~Registration() { service.remove_observer(user, queue); }
        };
        add_observer(user_reference, organization_reference, queue);
        Registration registration{*this, user_reference, queue.get()};
        put_initial_state(user_reference, organization_reference, *queue);
        return body(queue);
    }

    // What `observe_user_changes` does, for a holder whose life is no single scope: the queue is
    // removed when the returned handle goes.
    class UserChangesObservation {
      public:
        UserChangesObservation(DataModelService& service, UserReference user,
                               const CompletedTransactionQueue* queue)
            : service_(service), user_(std::move(user)), queue_(queue) {}
        ~UserChangesObservation() { service_.remove_observer(user_, queue_); }
        UserChangesObservation(const UserChangesObservation&) = delete;
        UserChangesObservation& operator=(const UserChangesObservation&) = delete;

      private:
        DataModelService& service_;
        UserReference user_;
        const CompletedTransactionQueue* queue_;
    };
    [[nodiscard]] std::unique_ptr<UserChangesObservation> start_observing_user_changes(
        const UserReference& user_reference, const OrganizationReference& organization_reference,
        const std::shared_ptr<CompletedTransactionQueue>& queue) {
        add_observer(user_reference, organization_reference, queue);
        auto observation = std::make_unique<UserChangesObservation>(*this, user_reference, queue.get());
        put_initial_state(user_reference, organization_reference, *queue);
        return observation;
    }

    // The user's settings, stored with defaults first when they have none, in a transaction of their
    // own. Kept per user: the next read after a committed write of that user's settings (by any
    // transaction of this service) reads them again.
    UserSettings get_or_create_user_settings(const UserReference& user_reference);

  protected:
    // Called by the implementation once a transaction that wrote these settings is committed, before
    // that transaction's caller goes on.
    void forget_user_settings(const UserReference& user_reference);

    virtual void do_run_transaction(const std::optional<RequestID>& request_id, bool is_user_request,
                                    const std::function<void(TaskAndDataModelTransaction&)>& body) = 0;
    virtual void add_observer(const UserReference& user_reference,
                              const OrganizationReference& organization_reference,
                              std::shared_ptr<CompletedTransactionQueue> queue) = 0;
    virtual void remove_observer(const UserReference& user_reference,
                                 const CompletedTransactionQueue* queue) noexcept = 0;
    virtual void put_initial_state(const UserReference& user_reference,
                                   const OrganizationReference& organization_reference,
                                   CompletedTransactionQueue& queue) = 0;

    // Runs `body(View&)` through `run` and hands back what the body returned.
    template <class View, class Run, class Body>
    static decltype(auto) run_with(Run&& run, Body& body) {
        using Result = std::invoke_result_t<Body&, View&>;
        if constexpr (std::is_void_v<Result>) {
            run([&](TaskAndDataModelTransaction& transaction) { body(static_cast<View&>(transaction)); });
        } else {
            std::optional<std::remove_cvref_t<Result>> result;
            run([&](TaskAndDataModelTransaction& transaction) {
                result.emplace(body(static_cast<View&>(transaction)));
            });
            return std::remove_cvref_t<Result>(std::move(*result));
        }
    }

  private:
    std::mutex user_settings_mutex_;
    std::map<UserReference, UserSettings> user_settings_;
    // Counts the forgotten settings: a read that began before one does not keep what it read.
    std::uint64_t user_settings_forgotten_ = 0;
};

class TaskDataModelService : public DataModelService {
  public:
    using DataModelService::DataModelService;

    // A transaction under a fresh RequestID that is no user request: delivered only when it wrote a
    // project, user settings or a notification.
    template <class Body>
    decltype(auto) run_task_transaction(Body&& body) {
        return run_with<TaskAndDataModelTransaction>(
            [&](const std::function<void(TaskAndDataModelTransaction&)>& inner) {
                do_run_transaction(RequestID(), false, inner);
            },
            body);
    }
};

// A service and a target taking a transaction first: a call opens a transaction under a fresh
// RequestID, calls the target with it and the further arguments, and returns the target's result
// after the commit. For code outside request handling only.
template <class Target>
class StandaloneTopLevelTransactor {
  public:
    StandaloneTopLevelTransactor(std::shared_ptr<DataModelService> service, Target target)
        : service_(std::move(service)), target_(std::move(target)) {}

    template <class... Args>
    decltype(auto) operator()(Args&&... args) const {
        return service_->run_transaction(RequestID(), [&](DataModelTransaction& transaction) {
            return target_(transaction, std::forward<Args>(args)...);
        });
    }

  private:
    std::shared_ptr<DataModelService> service_;
    Target target_;
};

}  // namespace drovanel
