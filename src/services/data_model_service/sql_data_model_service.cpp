#include "services/data_model_service/sql_data_model_service.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include "core/analytics/posthog.hpp"
#include "core/concurrency/concurrency_errors.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "core/reporting/performance.hpp"
#include "core/utils/files.hpp"
#include "database/database_urls.hpp"
#include "database/initialize.hpp"
#include "database/migrations/runner.hpp"
#include "database/models/tables.hpp"
#include "database/schema/rows.hpp"
#include "services/data_model_service/database_lock.hpp"

namespace drovanel {
namespace {

template <class T>
constexpr std::string_view table_of() {
    if constexpr (std::is_same_v<T, UserSettings>) return "user_settings";
    if constexpr (std::is_same_v<T, Project>) return "project";
    if constexpr (std::is_same_v<T, Task>) return "task";
    if constexpr (std::is_same_v<T, SavedAgentMessage>) return "saved_agent_message";
    if constexpr (std::is_same_v<T, Notification>) return "notification";
}

template <class T>
constexpr std::string_view class_name_of() {
    if constexpr (std::is_same_v<T, UserSettings>) return "UserSettings";
    if constexpr (std::is_same_v<T, Project>) return "Project";
    if constexpr (std::is_same_v<T, Task>) return "Task";
    if constexpr (std::is_same_v<T, SavedAgentMessage>) return "SavedAgentMessage";
    if constexpr (std::is_same_v<T, Notification>) return "Notification";
}

const schema::RegisteredModel& registered(std::string_view table) {
    register_all_tables();
    return schema::metadata().model_of_table(table);
}

using schema::decode_rows;

// The table name that follows `before` (and is followed by `after`) at the first place in `text`
// where one does; absent where none does. Plain scanning: std::regex would cost this file seconds
// of compile time for two fixed patterns.
std::optional<std::string> name_between(std::string_view text, std::string_view before,
                                        std::string_view after) {
    auto is_name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
    };
    for (std::size_t at = text.find(before); at != std::string_view::npos; at = text.find(before, at + 1)) {
        const std::size_t start = at + before.size();
        std::size_t end = start;
        while (end < text.size() && is_name_char(text[end])) ++end;
        if (end > start && text.substr(end).starts_with(after))
            return std::string(text.substr(start, end - start));
    }
    return std::nullopt;
}

// The table a "no such table" failure names (SQLite's text; PostgreSQL's undefined-table text).
std::optional<std::string> missing_table_of(const sql::DatabaseError& error) {
    const std::string_view text = error.what();
    if (auto table = name_between(text, "no such table: ", "")) return table;
    if (error.code() == "42P01") return name_between(text, "relation \"", "\" does not exist");
    return std::nullopt;
}

// Runs `body`, turning a missing table into MissingSQLTableError (reports then group by table).
template <class Body>
decltype(auto) naming_missing_tables(Body&& body) {
    try {
        return body();
    } catch (const sql::DatabaseError& error) {
        if (auto table = missing_table_of(error))
            throw MissingSQLTableError(*table, std::current_exception());
        throw;
    }
}

// The member of a union of tagged records whose object_type is `kind`, as it is made by default.
template <class Union>
Union default_of_kind(std::string_view kind) {
    std::optional<Union> made;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<Union>>>([&](auto index) {
        if (!made && std::variant_alternative_t<index, Union>::object_type == kind)
            made.emplace(std::in_place_index<index>);
    });
    if (!made) throw ValueError(fmt::format("'{}' is no kind that the field takes", kind));
    return std::move(*made);
}

// Where the shown fields of the inputs and the state stand among the statement's columns.
struct OutlineColumns {
    explicit OutlineColumns(const sql::RowView& row)
        : fields(row),
          system_prompt(row.index_of("system_prompt")),
          initial_branch(row.index_of("initial_branch")),
          title(row.index_of("title")),
          branch_name(row.index_of("branch_name")) {}

    schema::FieldColumns<Task> fields;
    std::size_t system_prompt;
    std::size_t initial_branch;
    std::size_t title;
    std::size_t branch_name;
};

// One row of `task_outline_statement`, read into `task`. Every field is set, whatever an earlier row
// left in it: the inputs and the state are made anew as defaults of their kinds, the error left out.
// A field the statement lacks fails every read, so that a new field of the task cannot go missing
// from the outlines unnoticed.
void read_task_outline(const sql::RowView& row, const OutlineColumns& columns, Task& task) {
    using schema::detail::from_value;
    std::string_view field;
    try {
        std::size_t index = 0;
        boost::mp11::mp_for_each<record_members<Task>>([&](auto member) {
            using Field = std::remove_cvref_t<decltype(task.*member.pointer)>;
            field = member.name;
            const std::size_t column = columns.fields.of_field[index++];
            if constexpr (std::is_same_v<Field, TaskInputTypes>) {
                task.input_data = default_of_kind<TaskInputTypes>(row.text(column));
                if (auto* inputs = std::get_if<AgentTaskInputsV1>(&task.input_data)) {
                    inputs->system_prompt =
                        from_value<std::optional<std::string>>(row, columns.system_prompt);
                    inputs->initial_branch = from_value<std::string>(row, columns.initial_branch);
                }
            } else if constexpr (std::is_same_v<Field, std::optional<TaskStateTypes>>) {
                task.current_state = std::nullopt;
                if (row.is_null(column)) return;
                task.current_state = default_of_kind<TaskStateTypes>(row.text(column));
                if (auto* state = std::get_if<AgentTaskStateV1>(&*task.current_state)) {
                    state->title = from_value<std::optional<std::string>>(row, columns.title);
                    state->branch_name = from_value<std::optional<std::string>>(row, columns.branch_name);
                }
            } else if constexpr (std::is_same_v<Field, std::optional<SerializedException>>) {
                task.error = std::nullopt;
            } else {
                task.*member.pointer = from_value<Field>(row, column);
            }
        });
    } catch (const std::exception& error) {
        throw schema::StoredRecordError("task_latest", std::string(row.is_text(0) ? row.text(0) : ""),
                                        std::string(field), error.what(), std::current_exception());
    }
}

std::mutex& downgrade_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<bool(const std::string&)>& downgrade_callback() {
    static std::function<bool(const std::string&)> callback = [](const std::string&) { return false; };
    return callback;
}

bool ask_downgrade_callback(const std::string& url) {
    std::function<bool(const std::string&)> callback;
    {
        const std::lock_guard lock(downgrade_mutex());
        callback = downgrade_callback();
    }
    return callback(url);
}

std::filesystem::path with_extension(std::filesystem::path path, std::string_view extension) {
    return path.replace_extension(extension);
}

bool is_non_empty_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return !error && size > 0;
}

struct DatabaseFileProblem {
    std::string text;
    // Damaged, as opposed to missing, empty or never set up: not to be started even without a backup.
    bool is_damaged = false;
};

// What is wrong with the SQLite file that is about to be backed up, or nothing when it may replace
// the backup: it exists, is not empty, passes SQLite's own check and holds the version table that
// every set-up database has.
std::optional<DatabaseFileProblem> problem_of_database_file(sql::Engine& engine,
                                                            const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return DatabaseFileProblem{"it is missing"};
    if (!is_non_empty_file(path)) return DatabaseFileProblem{"it is empty"};
    try {
        sql::ConnectionLease lease = engine.connect();
        const sql::Result checked = lease->execute("PRAGMA quick_check");
        if (checked.rows.size() != 1 || checked.rows[0].text(0) != "ok") {
            std::vector<std::string> findings;
            for (const sql::Row& row : checked.rows) {
                if (findings.size() == 3) break;
                findings.push_back(row.text(0));
            }
            return DatabaseFileProblem{
                fmt::format("SQLite's check finds it damaged: {}", fmt::join(findings, "; ")), true};
        }
        const sql::Result tables =
            lease->execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                           {std::string(database::kMigrationVersionTable)});
        if (tables.rows.at(0).integer(0) == 0)
            return DatabaseFileProblem{"it holds none of the expected tables"};
    } catch (const sql::DatabaseError& error) {
        return DatabaseFileProblem{fmt::format("it cannot be read as a database: {}", error.what()), true};
    }
    return std::nullopt;
}

// Ends the process now, with the logs written out first and no destructor run (threads may still
// be running).
[[noreturn]] void exit_at_once(int exit_code) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
}

[[noreturn]] void exit_irrecoverably(const std::exception_ptr& failure, int exit_code,
                                     std::string_view message) {
    analytics::send_exception_to_posthog(failure);
    analytics::flush_sentry_and_exit_program(exit_code, message);
}

}  // namespace

// A column for each field of the task, where the inputs and the state give only their kinds and
// `error` nothing, then the few fields a list shows of the inputs and the state, taken from the
// documents by the database. The SQLite expressions are word for word those of the outline index.
std::string task_outline_statement(sql::Dialect dialect) {
    const auto member = [&](std::string_view column, std::string_view key) {
        return dialect == sql::Dialect::POSTGRESQL ? fmt::format("{}->>'{}'", column, key)
                                                   : fmt::format("json_extract({}, '$.{}')", column, key);
    };
    return fmt::format(
        "SELECT object_id, created_at, organization_reference, user_reference, project_id, parent_task_id, "
        "max_seconds, outcome, is_archived, is_archiving, is_deleted, is_deleting, {} AS input_data, "
        "{} AS current_state, NULL AS error, {} AS system_prompt, {} AS initial_branch, {} AS title, "
        "{} AS branch_name FROM task_latest WHERE project_id = ? AND is_archived = ? AND is_deleted = 0 "
        "ORDER BY created_at ASC",
        member("input_data", "object_type"), member("current_state", "object_type"),
        member("input_data", "system_prompt"), member("input_data", "initial_branch"),
        member("current_state", "title"), member("current_state", "branch_name"));
}

// ---- SQLTransaction ----

SQLTransaction::SQLTransaction(std::optional<RequestID> request_id, TransactionID transaction_id,
                               CapturedStack call_stack)
    : BaseDataModelTransaction(std::move(request_id), std::move(transaction_id)),
      call_stack_(std::move(call_stack)),
      started_at_(std::chrono::steady_clock::now()) {}

sql::Transaction& SQLTransaction::connection() {
    if (connection_ == nullptr) throw AssertionError("A transaction was used outside its scope");
    return *connection_;
}

template <class T>
T SQLTransaction::insert(const T& record) {
    // Trace, not debug: a transaction may insert thousands of rows, and the console shows debug.
    log::trace("Inserting {}", class_name_of<T>());
    static const std::string statement = schema::insert_snapshot_statement(registered(table_of<T>()));
    lock_for_writing();
    // Single tables take the snapshot id as their key.
    const sql::Result result = [&] {
        std::vector<sql::Value> values;
        values.reserve(1 + boost::mp11::mp_size<record_members<T>>::value);
        values.emplace_back(ObjectSnapshotID().str());
        schema::append_record_values(values, record);
        return connection().execute(statement, values);
    }();
    if (result.affected_rows != 1) throw AssertionError("Expected exactly one row to be inserted");
    record_write("INSERT", record);
    return record;
}

template <class T>
void SQLTransaction::record_write(std::string_view operation, const T& record) {
    std::optional<TaskID> task_id;
    if constexpr (std::is_same_v<T, Task>) {
        task_id = record.object_id;
    } else if constexpr (std::is_same_v<T, SavedAgentMessage>) {
        task_id = record.task_id;
    } else if constexpr (std::is_same_v<T, Notification>) {
        task_id = record.task_id;
    }
    std::shared_ptr<const T> kept;
    if (std::is_constructible_v<ObservableModel, T> || are_written_records_sent())
        kept = std::make_shared<const T>(record);
    writes_.push_back({operation, std::move(kept), task_id});
}

bool SQLTransaction::are_written_records_sent() const {
    if (!are_written_records_sent_) {
        // The level is the one DatabaseWriteEventData declares for model_data.
        bool is_sent = false;
        try {
            const auto instance = analytics::get_user_posthog_instance();
            is_sent = instance != nullptr &&
                      analytics::is_consent_allowable(analytics::ConsentLevel::SESSION_RECORDING,
                                                      instance->access_user_config().privacy_settings());
        } catch (const std::exception& error) {
            log_exception(error, log::Message("Failed to read the consent for DB write telemetry"));
        }
        are_written_records_sent_ = is_sent;
    }
    return *are_written_records_sent_;
}

void SQLTransaction::lock_for_writing() {
    connection().connection().begin_writing();
}

template <class T, class Getter>
T SQLTransaction::upsert(const T& record, Getter&& get_stored) {
    log::debug("Upserting {}", class_name_of<T>());
    // The write lock first, so that no other writer changes the stored version between the look-up
    // and the comparison.
    lock_for_writing();
    const std::optional<T> stored = get_stored(record.object_id);
    if (stored && is_content_equal(*stored, record)) return *stored;
    schema::insert_snapshot(connection(), registered(table_of<T>()), record);
    record_write(stored ? "UPDATE" : "INSERT", record);
    return record;
}

Project SQLTransaction::upsert_project(const Project& project) {
    return upsert(project, [&](const ProjectID& id) { return get_project(id); });
}

std::vector<Project> SQLTransaction::get_projects(
    const std::optional<OrganizationReference>& organization_reference) {
    const auto rows = organization_reference
                          ? connection()
                                .execute(
                                    "SELECT * FROM project_latest WHERE is_deleted = 0 AND "
                                    "organization_reference = ?",
                                    {organization_reference->str()})
                                .rows
                          : connection().execute("SELECT * FROM project_latest WHERE is_deleted = 0").rows;
    return decode_rows<Project>("project_latest", rows);
}

std::optional<Project> SQLTransaction::get_project(const ProjectID& project_id) {
    const auto rows =
        connection()
            .execute("SELECT * FROM project_latest WHERE object_id = ? LIMIT 1", {project_id.str()})
            .rows;
    if (rows.empty()) return std::nullopt;
    return schema::decode_row<Project>("project_latest", rows.front());
}

UserSettings SQLTransaction::upsert_user_settings(const UserSettings& user_settings) {
    return naming_missing_tables([&] {
        return upsert(user_settings, [&](const UserSettingsID& id) { return get_user_settings_by_id(id); });
    });
}

std::optional<UserSettings> SQLTransaction::get_user_settings(const UserReference& user_reference) {
    return naming_missing_tables([&]() -> std::optional<UserSettings> {
        const auto rows = connection()
                              .execute("SELECT * FROM user_settings_latest WHERE user_reference = ? LIMIT 1",
                                       {user_reference.str()})
                              .rows;
        if (rows.empty()) return std::nullopt;
        return schema::decode_row<UserSettings>("user_settings_latest", rows.front());
    });
}

std::optional<UserSettings> SQLTransaction::get_user_settings_by_id(const UserSettingsID& user_settings_id) {
    return naming_missing_tables([&]() -> std::optional<UserSettings> {
        const auto rows = connection()
                              .execute("SELECT * FROM user_settings_latest WHERE object_id = ? LIMIT 1",
                                       {user_settings_id.str()})
                              .rows;
        if (rows.empty()) return std::nullopt;
        return schema::decode_row<UserSettings>("user_settings_latest", rows.front());
    });
}

UserSettings SQLTransaction::get_or_create_user_settings(const UserReference& user_reference) {
    return naming_missing_tables([&] {
        if (auto existing = get_user_settings(user_reference)) return *existing;
        log::debug("Creating user settings for {}", user_reference.str());
        UserSettings settings;
        settings.user_reference = user_reference;
        try {
            // A savepoint: on PostgreSQL the refused insert would otherwise abort the transaction.
            connection().savepoint(
                [&] { schema::insert_snapshot(connection(), registered("user_settings"), settings); });
        } catch (const sql::DatabaseError& error) {
            // Another transaction created the user's settings meanwhile: theirs stand.
            if (error.kind() != sql::ErrorKind::UNIQUE_VIOLATION) throw;
        }
        auto stored = get_user_settings(user_reference);
        if (!stored) throw AssertionError("User settings were neither found nor created");
        return *stored;
    });
}

Notification SQLTransaction::insert_notification(const Notification& notification) {
    return insert(notification);
}

Task SQLTransaction::upsert_task(const Task& task) {
    return naming_missing_tables(
        [&] { return upsert(task, [&](const TaskID& id) { return get_task(id); }); });
}

std::optional<Task> SQLTransaction::get_task(const TaskID& task_id) {
    return naming_missing_tables([&]() -> std::optional<Task> {
        const auto rows =
            connection()
                .execute("SELECT * FROM task_latest WHERE object_id = ? AND is_deleted = 0 LIMIT 1",
                         {task_id.str()})
                .rows;
        if (rows.empty()) return std::nullopt;
        return schema::decode_row<Task>("task_latest", rows.front());
    });
}

std::vector<Task> SQLTransaction::get_tasks_for_user(const UserReference& user_reference) {
    return naming_missing_tables([&] {
        return decode_rows<Task>(
            "task_latest",
            connection()
                .execute("SELECT * FROM task_latest WHERE user_reference = ? AND is_deleted = 0 "
                         "ORDER BY created_at DESC",
                         {user_reference.str()})
                .rows);
    });
}

std::vector<Task> SQLTransaction::get_tasks_for_project(const ProjectID& project_id, bool is_archived,
                                                        const std::optional<std::vector<TaskState>>& outcomes,
                                                        std::optional<int> max_results) {
    return naming_missing_tables([&] {
        std::string query =
            "SELECT * FROM task_latest WHERE project_id = ? AND is_archived = ? AND is_deleted = 0";
        std::vector<sql::Value> values{sql::Value(project_id.str()),
                                       sql::Value(static_cast<std::int64_t>(is_archived))};
        if (outcomes) {
            if (outcomes->empty()) return std::vector<Task>();
            query += " AND outcome IN (?";
            for (std::size_t i = 1; i < outcomes->size(); ++i) query += ", ?";
            query += ")";
            for (TaskState outcome : *outcomes) values.push_back(schema::detail::to_value(outcome));
        }
        query += " ORDER BY created_at ASC";
        if (max_results) {
            query += " LIMIT ?";
            values.push_back(sql::Value(static_cast<std::int64_t>(std::max(*max_results, 0))));
        }
        return decode_rows<Task>("task_latest", connection().execute(query, values).rows);
    });
}

std::size_t SQLTransaction::count_tasks_for_project(const ProjectID& project_id, bool is_archived) {
    return naming_missing_tables([&] {
        const auto rows =
            connection()
                .execute(
                    "SELECT COUNT(*) FROM task_latest WHERE project_id = ? AND "
                    "is_archived = ? AND is_deleted = 0",
                    {sql::Value(project_id.str()), sql::Value(static_cast<std::int64_t>(is_archived))})
                .rows;
        return static_cast<std::size_t>(rows.front().get<std::int64_t>(0));
    });
}

void SQLTransaction::for_each_task_outline(const ProjectID& project_id, bool is_archived,
                                           const std::function<void(Task& task)>& on_task) {
    naming_missing_tables([&] {
        static const std::string sqlite_statement = task_outline_statement(sql::Dialect::SQLITE);
        static const std::string postgresql_statement = task_outline_statement(sql::Dialect::POSTGRESQL);
        const sql::Value values[] = {sql::Value(project_id.str()),
                                     sql::Value(static_cast<std::int64_t>(is_archived))};
        std::optional<OutlineColumns> columns;
        Task task;
        connection().for_each_row(
            connection().dialect() == sql::Dialect::POSTGRESQL ? postgresql_statement : sqlite_statement,
            values, [&](const sql::RowView& row) {
                if (!columns) columns.emplace(row);
                read_task_outline(row, *columns, task);
                on_task(task);
            });
    });
}

std::vector<Task> SQLTransaction::get_all_tasks() {
    return naming_missing_tables([&] {
        return decode_rows<Task>(
            "task_latest", connection().execute("SELECT * FROM task_latest ORDER BY created_at ASC").rows);
    });
}

std::vector<Task> SQLTransaction::get_active_tasks() {
    return naming_missing_tables([&] {
        return decode_rows<Task>("task_latest",
                                 connection().execute("SELECT * FROM task_latest WHERE is_deleted = 0").rows);
    });
}

SavedAgentMessage SQLTransaction::insert_message(const SavedAgentMessage& message) {
    return insert(message);
}

std::vector<SavedAgentMessage> SQLTransaction::get_messages_for_task(const TaskID& task_id) {
    // The insertion sequence keeps messages stored within one clock tick in their order.
    // A task's whole conversation is read at once: its rows are decoded where the statement holds them.
    static const std::string statement = fmt::format(
        "SELECT {} FROM saved_agent_message WHERE task_id = ? ORDER BY created_at ASC, "
        "insertion_sequence ASC",
        schema::record_columns(registered("saved_agent_message")));
    const sql::Value values[] = {sql::Value(task_id.str())};
    return schema::read_records<SavedAgentMessage>("saved_agent_message", connection(), statement, values);
}

std::unordered_map<TaskID, std::vector<SavedAgentMessage>> SQLTransaction::get_messages_for_tasks(
    const std::vector<TaskID>& task_ids) {
    // In slices, within every backend's limit of parameters per statement; each slice one query
    // instead of one per task (a round trip each on PostgreSQL).
    constexpr std::size_t kSlice = 500;
    std::unordered_map<TaskID, std::vector<SavedAgentMessage>> messages;
    std::vector<sql::Value> values;
    for (std::size_t first = 0; first < task_ids.size(); first += kSlice) {
        const std::size_t count = std::min(kSlice, task_ids.size() - first);
        values.clear();
        for (std::size_t index = first; index < first + count; ++index)
            values.emplace_back(task_ids[index].str());
        std::string placeholders(2 * count - 1, ',');
        for (std::size_t index = 0; index < count; ++index) placeholders[2 * index] = '?';
        auto rows = schema::read_records<SavedAgentMessage>(
            "saved_agent_message", connection(),
            fmt::format("SELECT {} FROM saved_agent_message WHERE task_id IN ({}) "
                        "ORDER BY task_id, created_at ASC, insertion_sequence ASC",
                        schema::record_columns(registered("saved_agent_message")), placeholders),
            values);
        for (SavedAgentMessage& saved : rows) messages[saved.task_id].push_back(std::move(saved));
    }
    return messages;
}

std::vector<SavedAgentMessage> SQLTransaction::get_messages_of_type(std::string_view object_type) {
    const sql::Value values[] = {sql::Value(std::string(object_type))};
    // Word for word the expression of the index on the type (migration 0003), or it is not used.
    const std::string_view kind = connection().dialect() == sql::Dialect::POSTGRESQL
                                      ? "message->>'object_type'"
                                      : "json_extract(message, '$.object_type')";
    return schema::read_records<SavedAgentMessage>(
        "saved_agent_message", connection(),
        fmt::format("SELECT {} FROM saved_agent_message WHERE {} = ? ORDER BY task_id, created_at ASC, "
                    "insertion_sequence ASC",
                    schema::record_columns(registered("saved_agent_message")), kind),
        values);
}

// ---- SQLDataModelService ----

SQLDataModelService::SQLDataModelService(std::shared_ptr<sql::Engine> engine,
                                         std::shared_ptr<ConcurrencyGroup> concurrency_group,
                                         SQLDataModelServiceOptions options)
    : TaskDataModelService(std::move(concurrency_group)), engine_(std::move(engine)), options_(options) {
    register_all_tables();
}

std::shared_ptr<SQLDataModelService> SQLDataModelService::build_from_settings(
    const DrovanelSettings& settings, std::shared_ptr<ConcurrencyGroup> concurrency_group,
    SQLDataModelServiceOptions options) {
    if (auto path = database::maybe_get_db_path(settings.DATABASE_URL)) {
        const std::filesystem::path folder = path->parent_path();
        if (!folder.empty() && !std::filesystem::exists(folder)) {
            log::info("Creating database directory: {}", folder.string());
            std::filesystem::create_directories(folder);
        }
    }
    return std::make_shared<SQLDataModelService>(database::create_new_engine(settings.DATABASE_URL),
                                                 std::move(concurrency_group), options);
}

void SQLDataModelService::register_on_downgrade_detected_should_retry(
    std::function<bool(const std::string&)> callback) {
    const std::lock_guard lock(downgrade_mutex());
    downgrade_callback() = std::move(callback);
}

void SQLDataModelService::start() {
    if (is_started_) throw AssertionError("SQLDataModelService can only be started once.");
    if (options_.is_read_only) {
        if (!database::is_read_only_sqlite_url(engine_->url())) throw ReadOnlyConnectionStringExpectedError();
    } else {
        initialize();
    }
    is_started_ = true;
}

void SQLDataModelService::stop() {
    parent_watch_shutdown_->set();
}

void SQLDataModelService::initialize() {
    const std::optional<std::filesystem::path> path = database::maybe_get_db_path(engine_->url());
    std::optional<std::filesystem::path> backup;
    if (path) {
        const int original_parent_pid = get_original_parent_pid();
        const std::filesystem::path lock_path = database_lock_path(*path);
        if (!acquire_process_database_lock(lock_path, options_.lock_wait)) {
            const std::optional<long> holder = database_lock_holder(lock_path);
            const auto failure =
                std::make_exception_ptr(Error(fmt::format("Could not acquire the lock {} in {:.1f} s",
                                                          lock_path.string(), options_.lock_wait.count())));
            log::info("Irrecoverable exception encountered. Terminating the program immediately. {}",
                      exception_text(failure));
            exit_irrecoverably(
                failure, DROVANEL_EXIT_CODE_COULD_NOT_ACQUIRE_LOCK,
                fmt::format("The database {} is in use by another Drovanel instance{}.", path->string(),
                            holder ? fmt::format(" (PID {})", *holder) : std::string()));
        }
        // The watch holds what it needs itself: it may outlive a service whose start failed.
        concurrency_group().start_new_thread(
            [shutdown = parent_watch_shutdown_, interval = options_.parent_watch_interval,
             original_parent_pid] { watch_parent(*shutdown, interval, original_parent_pid); },
            {.name = "parent_watch", .daemon = true});
        // Only a database that passes the check may replace the backup: a damaged or emptied file
        // would overwrite the one good copy, and a missing one would start empty beside it.
        const std::filesystem::path backup_path = with_extension(*path, ".backup");
        const std::optional<DatabaseFileProblem> problem = problem_of_database_file(*engine_, *path);
        const bool has_backup = is_non_empty_file(backup_path);
        if (problem && (has_backup || problem->is_damaged)) {
            engine_->close_idle_connections();
            parent_watch_shutdown_->set();
            throw DatabaseCheckFailedError(fmt::format(
                "The database {} was not started because {}. Its backup {} {}. Both files are left as they "
                "were: copy the backup over the database to go on from it, or move both away to start "
                "with an empty database.",
                path->string(), problem->text, backup_path.string(),
                has_backup ? "was kept and not replaced" : "does not exist or is empty"));
        }
        if (!problem) {
            {
                sql::ConnectionLease lease = engine_->connect();
                lease->execute("PRAGMA wal_checkpoint(TRUNCATE)");
            }
            log::info("database startup: copying db file to backup location.");
            backup = backup_path;
            atomic_writer_to(
                *backup,
                [&](const std::filesystem::path& temporary) { std::filesystem::copy_file(*path, temporary); },
                {.replace_if_exists = true});
        }
    }

    std::exception_ptr failure;
    bool is_downgrade = false;
    auto attempt = [&] {
        try {
            database::initialize_db(*engine_);
            if (path) {
                keeper_.emplace(engine_->connect());
                (*keeper_)->execute("SELECT count(*) FROM sqlite_master");  // joins the shared WAL index
            }
            return true;
        } catch (const database::MigrationsFailedError& error) {
            failure = std::current_exception();
            is_downgrade = error.is_likely_a_result_of_drovanel_downgrade();
            return false;
        }
    };
    if (attempt()) return;
    if (is_downgrade) {
        log::info("Incompatible drovanel downgrade detected!");
        if (ask_downgrade_callback(engine_->url()) && attempt()) return;
    }
    if (backup) {
        log::info("database migration failed: Restoring original db file from backup location.");
        engine_->close_idle_connections();
        atomic_writer_to(
            *path,
            [&](const std::filesystem::path& temporary) { std::filesystem::copy_file(*backup, temporary); },
            {.replace_if_exists = true});
        for (const char* suffix : {"-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::remove(path->string() + suffix, ignored);
        }
    }
    if (is_downgrade) {
        exit_irrecoverably(
            failure, DROVANEL_EXIT_CODE_IRRECOVERABLE_ERROR,
            "Drovanel database is not compatible (have you downgraded Drovanel?). Terminating.");
    }
    log::error("database startup: failed to run migrations for the newest version. Please contact support.");
    // Not started, so never stopped: the watch ends here.
    parent_watch_shutdown_->set();
    std::rethrow_exception(failure);
}

void SQLDataModelService::watch_parent(Event& shutdown, std::chrono::duration<double> interval,
                                       int original_parent_pid) {
    while (!shutdown.wait(interval)) {
        if (::getppid() != original_parent_pid) {
            log::info("Parent process has exited, so we are exiting too.");
            exit_at_once(DROVANEL_EXIT_CODE_PARENT_DIED);
        }
    }
}

void SQLDataModelService::do_run_transaction(const std::optional<RequestID>& request_id, bool is_user_request,
                                             const std::function<void(TaskAndDataModelTransaction&)>& body) {
    if (!is_started_) throw AttemptedOperationBeforeStartError();
    const TransactionID transaction_id;
    SQLTransaction transaction(request_id, transaction_id, CapturedStack::capture());
    const reporting::PerformanceTransaction measured{
        .name = "SQL Transaction",
        .operation = "db.sql.transaction",
        .trace_id = request_id ? request_id->str() : transaction_id.str(),
    };
    reporting::run_in_performance_transaction(measured, [&] {
        const log::BindContext context{{"transaction_id", transaction_id.str()}};
        {
            const std::lock_guard lock(active_mutex_);
            active_transactions_.emplace(
                transaction_id, ActiveTransaction{transaction.started_at(), transaction.call_stack()});
        }
        struct Deregistration {
            SQLDataModelService& service;
            const TransactionID& id;
            ~Deregistration() {
                const std::lock_guard lock(service.active_mutex_);
                service.active_transactions_.erase(id);
            }
        } deregistration{*this, transaction_id};

        engine_->transaction([&](sql::Transaction& connection) {
            transaction.attach(connection);
            try {
                body(transaction);
            } catch (const sql::DatabaseError& error) {
                transaction.detach();
                if (std::string_view(error.what()).find("database is locked") != std::string_view::npos) {
                    // Extra data of the error report: why the database was busy.
                    const log::BindContext summary{
                        {"transaction_summary", locked_database_report(transaction_id)}};
                    log_exception(error, log::Message("Database is locked, inspect extra data to see why"));
                }
                throw;
            } catch (...) {
                transaction.detach();
                throw;
            }
            transaction.detach();
        });
    });

    // Committed. The kept settings of the users it wrote go first, so that nothing after the commit
    // (callbacks, observers, the caller) reads the older ones. Every callback runs and the observers
    // hear of the commit even when a callback fails; the failures leave afterwards, marked as coming
    // after the commit.
    for (const DatabaseWrite& write : transaction.get_updated_models()) {
        if (const auto* settings = std::get_if<std::shared_ptr<const UserSettings>>(&write.record))
            forget_user_settings((*settings)->user_reference);
    }
    std::vector<std::exception_ptr> callback_failures = transaction.run_post_commit_hooks();
    emit_write_events(transaction);
    CompletedTransaction completed{request_id, {}};
    for (const DatabaseWrite& write : transaction.get_updated_models()) {
        std::visit(
            [&](const auto& record) {
                using T = std::remove_const_t<typename std::remove_cvref_t<decltype(record)>::element_type>;
                if constexpr (std::is_constructible_v<ObservableModel, T>)
                    completed.updated_models.push_back(*record);
            },
            write.record);
    }
    if (is_user_request || !completed.updated_models.empty()) deliver(completed);
    // A termination request leaves as itself; any other failure, std::exception or not, in the group.
    for (const std::exception_ptr& failure : callback_failures) {
        if (is_termination_request(failure)) std::rethrow_exception(failure);
    }
    if (!callback_failures.empty()) throw PostCommitCallbacksError(std::move(callback_failures));
}

std::string SQLDataModelService::locked_database_report(const TransactionID& failed) const {
    std::vector<ActiveTransaction> others;
    std::optional<ActiveTransaction> mine;
    {
        const std::lock_guard lock(active_mutex_);
        for (const auto& [id, active] : active_transactions_) {
            if (id == failed) {
                mine = active;
            } else {
                others.push_back(active);
            }
        }
    }
    std::sort(others.begin(), others.end(), [](const ActiveTransaction& a, const ActiveTransaction& b) {
        return a.started_at < b.started_at;
    });
    const auto now = std::chrono::steady_clock::now();
    auto seconds_since = [&](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(now - start).count();
    };
    std::vector<std::string> entries;
    if (mine) {
        entries.push_back(fmt::format("Took {:.2f}s to run this transaction, which failed:\n{}\n",
                                      seconds_since(mine->started_at), mine->call_stack.format()));
    }
    entries.push_back(fmt::format("{} other active transactions:\n", others.size()));
    for (const ActiveTransaction& other : others) {
        entries.push_back(fmt::format("ACTIVE FOR {:.2f}s:\n{}\n", seconds_since(other.started_at),
                                      other.call_stack.format()));
    }
    return fmt::format("{}", fmt::join(entries, "\n"));
}

void SQLDataModelService::emit_write_events(const SQLTransaction& transaction) const noexcept {
    // A record goes into its event only where the event can carry it: dumping every record of a
    // large transaction for nobody would cost more than writing them.
    const bool are_records_sent =
        !transaction.get_updated_models().empty() && transaction.are_written_records_sent();
    for (const DatabaseWrite& write : transaction.get_updated_models()) {
        try {
            std::visit(
                [&](const auto& record) {
                    using T =
                        std::remove_const_t<typename std::remove_cvref_t<decltype(record)>::element_type>;
                    // The event is built only where analytics takes it: without analytics set up, an
                    // emit only logs its name, and a large transaction would build an event per row.
                    analytics::emit_posthog_event_lazily(
                        analytics::DrovanelPosthogEvent::DB_WRITE, false, [&] {
                            return analytics::PosthogEventModel<DatabaseWriteEventData>{
                                .name = analytics::DrovanelPosthogEvent::DB_WRITE,
                                .component = analytics::ProductComponent::DATABASE,
                                .task_id = write.task_id ? std::optional<std::string>(write.task_id->str())
                                                         : std::nullopt,
                                .payload = DatabaseWriteEventData{
                                    std::string(table_of<T>()), std::string(write.operation),
                                    transaction.transaction_id().str(),
                                    are_records_sent && record != nullptr ? model_dump(*record)
                                                                          : json::Json(nullptr)}};
                        });
                },
                write.record);
        } catch (const std::exception& error) {
            log_exception(error, log::Message("Failed to emit DB write telemetry to posthog"));
        }
    }
}

void SQLDataModelService::deliver(const CompletedTransaction& completed) const {
    std::vector<std::pair<UserReference, Observer>> observers;
    {
        const std::lock_guard lock(observers_mutex_);
        for (const auto& [user, list] : observers_) {
            for (const Observer& observer : list) observers.emplace_back(user, observer);
        }
    }
    // Not a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
    for (const auto& entry : observers) {
        const UserReference& user = entry.first;
        const Observer& observer = entry.second;
        CompletedTransaction own{completed.request_id, {}};
        for (const ObservableModel& model : completed.updated_models) {
            const bool concerns = std::visit(
                [&](const auto& record) {
                    using T = std::remove_cvref_t<decltype(record)>;
                    if constexpr (std::is_same_v<T, Project>) {
                        return record.organization_reference == observer.organization_reference;
                    } else {
                        return record.user_reference == user;
                    }
                },
                model);
            if (concerns) own.updated_models.push_back(model);
        }
        // Whatever one observer throws (a termination request of its thread too), the transaction
        // is committed and the observers after it still hear of it.
        try {
            observer.queue->put(std::move(own));
        } catch (...) {
            log_exception(std::current_exception(),
                          log::Message("Failed to deliver a completed transaction to an observer"));
        }
    }
}

void SQLDataModelService::add_observer(const UserReference& user_reference,
                                       const OrganizationReference& organization_reference,
                                       std::shared_ptr<CompletedTransactionQueue> queue) {
    const std::lock_guard lock(observers_mutex_);
    observers_[user_reference].push_back({std::move(queue), organization_reference});
}

void SQLDataModelService::remove_observer(const UserReference& user_reference,
                                          const CompletedTransactionQueue* queue) noexcept {
    const std::lock_guard lock(observers_mutex_);
    auto found = observers_.find(user_reference);
    if (found == observers_.end()) return;
    std::erase_if(found->second, [&](const Observer& observer) { return observer.queue.get() == queue; });
    if (found->second.empty()) observers_.erase(found);
}

void SQLDataModelService::put_initial_state(const UserReference& user_reference,
                                            const OrganizationReference& organization_reference,
                                            CompletedTransactionQueue& queue) {
    if (!is_started_) throw AttemptedOperationBeforeStartError();
    CompletedTransaction initial;
    engine_->transaction([&](sql::Transaction& connection) {
        SQLTransaction transaction(std::nullopt, TransactionID(), CapturedStack());
        transaction.attach(connection);
        auto settings = transaction.get_user_settings(user_reference);
        if (!settings) {
            throw AssertionError(fmt::format("User settings of {} must exist before its changes are observed",
                                             user_reference.str()));
        }
        initial.updated_models.push_back(*settings);
        for (Project& project : transaction.get_projects(organization_reference)) {
            initial.updated_models.push_back(std::move(project));
        }
        transaction.detach();
    });
    queue.put(std::move(initial));
}

}  // namespace drovanel
