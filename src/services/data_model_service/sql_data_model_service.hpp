#pragma once

// The data model service on SQL (SQLite file, SQLite in memory, PostgreSQL). It owns the database:
// at start it takes the single-instance lock beside a SQLite file, checks the file and backs it up
// (a file that fails the check stops the start and never replaces the backup), migrates
// (restoring the backup when that fails) and watches for the death of the process that started
// it. Every write is reported as a "db_write" analytics event; completed transactions go to the
// observers of user changes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "core/analytics/consent.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/threads/events.hpp"
#include "database/sql/engine.hpp"
#include "database/sql/errors.hpp"
#include "services/data_model_service/data_model_service.hpp"

namespace drovanel {

// The lock wait of a second instance on the same database.
inline constexpr std::chrono::duration<double> kWaitForLockTimeoutSec{10.0};
// How often the parent watch looks at the parent process id.
inline constexpr std::chrono::duration<double> kParentWatchInterval{10.0 / 2.2};

// A table the statement needed does not exist; its text is the table's name.
class MissingSQLTableError : public sql::DatabaseError {
  public:
    MissingSQLTableError(const std::string& table, std::exception_ptr cause)
        : sql::DatabaseError(sql::ErrorKind::OTHER, table, {}, std::move(cause)), table_(table) {}
    const std::string& table() const { return table_; }

  private:
    std::string table_;
};

class AttemptedOperationBeforeStartError : public Error {
  public:
    AttemptedOperationBeforeStartError()
        : Error("SQLDataModelService must be started before opening transactions.") {}
};

class ReadOnlyConnectionStringExpectedError : public Error {
  public:
    ReadOnlyConnectionStringExpectedError()
        : Error(
              "SQLDataModelService is configured to be read-only, but the database URL is not a read-only "
              "SQLite URL.") {}
};

// The SQLite file failed the check that comes before it may replace its backup (damaged, emptied or
// missing beside a backup that is not empty): the start stops and both files stay as they were.
class DatabaseCheckFailedError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The payload of the "db_write" analytics event.
struct DatabaseWriteEventData {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("table_name", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("operation", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("transaction_id", analytics::ConsentLevel::PRODUCT_ANALYTICS),
        analytics::with_consent("model_data", analytics::ConsentLevel::SESSION_RECORDING),
    };
    std::string table_name;
    std::string operation;  // "INSERT" or "UPDATE"
    std::string transaction_id;
    json::Json model_data;
};
BOOST_DESCRIBE_STRUCT(DatabaseWriteEventData, (), (table_name, operation, transaction_id, model_data))

// A written record, shared and never changed, or null (of the record's type) where nothing after
// the commit reads it.
using StoredModel = std::variant<std::shared_ptr<const UserSettings>, std::shared_ptr<const Project>,
                                 std::shared_ptr<const Task>, std::shared_ptr<const SavedAgentMessage>,
                                 std::shared_ptr<const Notification>>;

// One write of a transaction: "INSERT" or "UPDATE", the record and the task it belongs to. The
// record is kept for the observers (the ObservableModel kinds) and for analytics events allowed to
// carry it, and for nothing else: a transaction of thousands of messages holds no copies of them.
struct DatabaseWrite {
    std::string_view operation;
    StoredModel record;
    std::optional<TaskID> task_id;
};

// The statement `for_each_task_outline` runs on `dialect`; its parameters are the project and whether
// its tasks are archived. On SQLite it reads only what `ix_task_latest_outline` holds.
std::string task_outline_statement(sql::Dialect dialect);

// The one transaction class of the SQL service: callers that need the reads below may cast to it.
class SQLTransaction : public BaseDataModelTransaction {
  public:
    SQLTransaction(std::optional<RequestID> request_id, TransactionID transaction_id,
                   CapturedStack call_stack);

    // The database transaction the operations run in; set for the body only.
    void attach(sql::Transaction& connection) { connection_ = &connection; }
    void detach() { connection_ = nullptr; }

    const std::vector<DatabaseWrite>& get_updated_models() const { return writes_; }
    // Whether the analytics events of this transaction's writes may carry the records (read once,
    // at the first question).
    bool are_written_records_sent() const;
    const CapturedStack& call_stack() const { return call_stack_; }
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }

    void lock_for_writing() override;
    Project upsert_project(const Project& project) override;
    std::vector<Project> get_projects(
        const std::optional<OrganizationReference>& organization_reference = std::nullopt) override;
    UserSettings upsert_user_settings(const UserSettings& user_settings) override;
    std::optional<UserSettings> get_user_settings(const UserReference& user_reference) override;
    std::optional<UserSettings> get_user_settings_by_id(const UserSettingsID& user_settings_id);
    UserSettings get_or_create_user_settings(const UserReference& user_reference) override;
    std::optional<Project> get_project(const ProjectID& project_id) override;
    Notification insert_notification(const Notification& notification) override;

    Task upsert_task(const Task& task) override;
    std::optional<Task> get_task(const TaskID& task_id) override;
    std::vector<Task> get_tasks_for_user(const UserReference& user_reference) override;
    std::vector<Task> get_tasks_for_project(const ProjectID& project_id, bool is_archived,
                                            const std::optional<std::vector<TaskState>>& outcomes = {},
                                            std::optional<int> max_results = std::nullopt) override;
    std::size_t count_tasks_for_project(const ProjectID& project_id, bool is_archived) override;
    void for_each_task_outline(const ProjectID& project_id, bool is_archived,
                               const std::function<void(Task& task)>& on_task) override;
    SavedAgentMessage insert_message(const SavedAgentMessage& message) override;
    std::vector<Task> get_all_tasks() override;
    std::vector<Task> get_active_tasks() override;
    std::vector<SavedAgentMessage> get_messages_for_task(const TaskID& task_id) override;
    std::unordered_map<TaskID, std::vector<SavedAgentMessage>> get_messages_for_tasks(
        const std::vector<TaskID>& task_ids) override;
    // The stored messages of one kind (`object_type` of their JSON) of every task, each task's in
    // their order; only those rows are decoded.
    std::vector<SavedAgentMessage> get_messages_of_type(std::string_view object_type);

  private:
    sql::Transaction& connection();
    template <class T>
    T insert(const T& record);
    template <class T, class Getter>
    T upsert(const T& record, Getter&& get_stored);
    template <class T>
    void record_write(std::string_view operation, const T& record);

    sql::Transaction* connection_ = nullptr;
    CapturedStack call_stack_;
    std::chrono::steady_clock::time_point started_at_;
    std::vector<DatabaseWrite> writes_;
    mutable std::optional<bool> are_written_records_sent_;
};

struct SQLDataModelServiceOptions {
    // Inspecting a database through a read-only SQLite URL: no lock, backup, migrations or watch.
    bool is_read_only = false;
    std::chrono::duration<double> lock_wait = kWaitForLockTimeoutSec;
    std::chrono::duration<double> parent_watch_interval = kParentWatchInterval;
};

class SQLDataModelService : public TaskDataModelService {
  public:
    SQLDataModelService(std::shared_ptr<sql::Engine> engine,
                        std::shared_ptr<ConcurrencyGroup> concurrency_group,
                        SQLDataModelServiceOptions options = {});

    // An unstarted service on the settings' DATABASE_URL; the folder of a SQLite file is created.
    static std::shared_ptr<SQLDataModelService> build_from_settings(
        const DrovanelSettings& settings, std::shared_ptr<ConcurrencyGroup> concurrency_group,
        SQLDataModelServiceOptions options = {});

    // Once only. Ends the process with exit code 5 when the lock is not had in time, and with 3 on a
    // database written by a newer version that the downgrade callback does not reset.
    void start() override;
    // Ends the parent watch; the lock stays held until the process ends.
    void stop() override;

    sql::Engine& engine() const { return *engine_; }

    // The same transactions as run_transaction / run_task_transaction, seen as SQLTransaction.
    template <class Body>
    decltype(auto) run_sql_transaction(const std::optional<RequestID>& request_id, bool is_user_request,
                                       Body&& body) {
        return run_with<SQLTransaction>(
            [&](const std::function<void(TaskAndDataModelTransaction&)>& inner) {
                do_run_transaction(request_id, is_user_request, inner);
            },
            body);
    }

    // Asked with the database URL when the database was written by a newer version; true means it
    // was reset and the migrations are to run again. Process-wide; the default answers false.
    static void register_on_downgrade_detected_should_retry(std::function<bool(const std::string&)> callback);

  protected:
    void do_run_transaction(const std::optional<RequestID>& request_id, bool is_user_request,
                            const std::function<void(TaskAndDataModelTransaction&)>& body) override;
    void add_observer(const UserReference& user_reference,
                      const OrganizationReference& organization_reference,
                      std::shared_ptr<CompletedTransactionQueue> queue) override;
    void remove_observer(const UserReference& user_reference,
                         const CompletedTransactionQueue* queue) noexcept override;
    void put_initial_state(const UserReference& user_reference,
                           const OrganizationReference& organization_reference,
                           CompletedTransactionQueue& queue) override;

  private:
    struct Observer {
        std::shared_ptr<CompletedTransactionQueue> queue;
        OrganizationReference organization_reference;
    };
    struct ActiveTransaction {
        std::chrono::steady_clock::time_point started_at;
        CapturedStack call_stack;
    };

    void initialize();
    static void watch_parent(Event& shutdown, std::chrono::duration<double> interval,
                             int original_parent_pid);
    std::string locked_database_report(const TransactionID& failed) const;
    void emit_write_events(const SQLTransaction& transaction) const noexcept;
    void deliver(const CompletedTransaction& completed) const;

    std::shared_ptr<sql::Engine> engine_;
    // An idle connection to a SQLite file, kept while the service lives: otherwise every
    // transaction's connection is the last one when it closes, and SQLite then checkpoints the
    // write-ahead log into the file and deletes it, several synchronous writes per transaction.
    std::optional<sql::ConnectionLease> keeper_;
    SQLDataModelServiceOptions options_;
    bool is_started_ = false;
    std::shared_ptr<Event> parent_watch_shutdown_ = std::make_shared<Event>();

    mutable std::mutex observers_mutex_;
    std::map<UserReference, std::vector<Observer>> observers_;

    mutable std::mutex active_mutex_;
    std::map<TransactionID, ActiveTransaction> active_transactions_;
};

}  // namespace drovanel
