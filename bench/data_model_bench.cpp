// Storing and reading saved messages through the data model service on a SQLite file, beside bare
// sqlite3 doing the same rows on the same schema in WAL mode (the baseline, measured in the same run):
//   - messages stored per second, 1, 100 and 10,000 messages per transaction;
//   - reading every message of a task that has 10,000 of them, beside the bare SELECT alone and the
//     bare SELECT with simdjson parsing each row's message (what any typed read must at least do).
// Build with the release preset. Instruction counts, which a busy machine does not disturb, come from
// callgrind taking one side's function alone, e.g.
//   valgrind --tool=callgrind --toggle-collect='drovanel::data_model_bench::insert_through_service(*'
//     build/release/bench/data_model_bench --benchmark_filter='Insert.*Service/10000'
//     --benchmark_min_time=0.0001
// (one command line; the full name, as a pattern that also matches the lambdas inside a function
// turns the count off again in them).
// (the bare sides: insert_bare, read_bare, read_bare_parsed; the service's read: get_messages_for_task).
// Wall times of the service's read depend on the allocator's state: until a large free has raised
// glibc's mapping and trim thresholds, as it soon does in a long-running server, each read maps and
// faults in fresh pages for its records. To compare with the thresholds raised, run with
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <unistd.h>

#include "core/models/json.hpp"
#include "database/database_urls.hpp"
#include "database/initialize.hpp"
#include "database/schema/rows.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"

namespace drovanel::data_model_bench {

constexpr int kStoredMessages = 10000;

SavedAgentMessage a_message(const TaskID& task_id, int number) {
    ChatInputUserMessage chat;
    chat.model_name = LLMModel::CLAUDE_4_SONNET;
    chat.text = "Fix the flaky reconnect test in tests/test_websocket.py (" + std::to_string(number) +
                "): it fails about once in twenty runs on CI with \"connection reset\".";
    return SavedAgentMessage::build(chat, task_id);
}

// A fresh database file with one task, migrated, and a started service on it.
class Fixture {
  public:
    Fixture() {
        folder_ =
            std::filesystem::temp_directory_path() /
            ("drovanel_data_model_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++count_));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        url_ = "sqlite:///" + (folder_ / "database.db").string();
        service_ = std::make_shared<SQLDataModelService>(database::create_new_engine(url_),
                                                         std::make_shared<ConcurrencyGroup>("bench"));
    }
    ~Fixture() { std::filesystem::remove_all(folder_); }

    template <class Body>
    void run(Body&& body) {
        service_->run([&] {
            Project project;
            project.organization_reference = OrganizationReference("org");
            project.name = "bench";
            task_.organization_reference = project.organization_reference;
            task_.user_reference = UserReference("user");
            task_.project_id = project.object_id;
            task_.input_data = MustBeShutDownTaskInputsV1{};
            service_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                t.upsert_project(project);
                t.upsert_task(task_);
            });
            body(*service_);
        });
    }

    std::filesystem::path path() const { return folder_ / "database.db"; }
    const Task& task() const { return task_; }

  private:
    static inline int count_ = 0;
    std::filesystem::path folder_;
    std::string url_;
    std::shared_ptr<SQLDataModelService> service_;
    Task task_;
};

// One connection as an application would keep it: WAL (already set on the file), foreign keys on.
sqlite3* open_bare(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, 5000);
    return db;
}

void check(sqlite3* db, int code) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// One transaction of `count` new messages. A function of its own for callgrind --toggle-collect.
[[gnu::noinline]] void insert_through_service(SQLDataModelService& service, const TaskID& task_id, int count,
                                              int& number) {
    service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
        for (int i = 0; i < count; ++i) t.insert_message(a_message(task_id, ++number));
    });
}

void BM_InsertMessage_Service(benchmark::State& state) {
    const int per_transaction = static_cast<int>(state.range(0));
    Fixture fixture;
    fixture.run([&](SQLDataModelService& service) {
        int number = 0;
        for (auto _ : state)
            insert_through_service(service, fixture.task().object_id, per_transaction, number);
    });
    state.SetItemsProcessed(state.iterations() * per_transaction);
}
BENCHMARK(BM_InsertMessage_Service)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

// The same rows (the record built and its message serialised, as the service must) through one kept
// connection and one prepared INSERT, in one transaction.
[[gnu::noinline]] void insert_bare(sqlite3* db, sqlite3_stmt* insert, const TaskID& task, int count,
                                   int& number) {
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    for (int i = 0; i < count; ++i) {
        const SavedAgentMessage message = a_message(task, ++number);
        const std::string snapshot_id = ObjectSnapshotID().str();
        const std::string created_at = sql::format_sqlite_time(message.created_at);
        const std::string object_id = message.object_id.str();
        const std::string task_id = message.task_id.str();
        const std::string json = model_dump_json(message.message);
        sqlite3_bind_text(insert, 1, snapshot_id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, created_at.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, object_id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, task_id.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, json.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, "USER", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 7, 0);
        check(db, sqlite3_step(insert));
        sqlite3_reset(insert);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
}

void BM_InsertMessage_BareSqlite(benchmark::State& state) {
    const int per_transaction = static_cast<int>(state.range(0));
    Fixture fixture;
    fixture.run([&](SQLDataModelService&) {
        sqlite3* db = open_bare(fixture.path());
        sqlite3_stmt* insert = nullptr;
        check(db, sqlite3_prepare_v2(
                      db,
                      "INSERT INTO saved_agent_message (snapshot_id, created_at, object_id, task_id, "
                      "message, source, is_partial) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      -1, &insert, nullptr));
        int number = 0;
        for (auto _ : state) insert_bare(db, insert, fixture.task().object_id, per_transaction, number);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    });
    state.SetItemsProcessed(state.iterations() * per_transaction);
}
BENCHMARK(BM_InsertMessage_BareSqlite)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

void store_many(SQLDataModelService& service, const TaskID& task_id) {
    service.run_task_transaction([&](TaskAndDataModelTransaction& t) {
        for (int i = 0; i < kStoredMessages; ++i) t.insert_message(a_message(task_id, i));
    });
}

void BM_ReadMessages_Service(benchmark::State& state) {
    Fixture fixture;
    fixture.run([&](SQLDataModelService& service) {
        store_many(service, fixture.task().object_id);
        for (auto _ : state) {
            service.run_sql_transaction(RequestID(), false, [&](SQLTransaction& t) {
                auto messages = t.get_messages_for_task(fixture.task().object_id);
                if (messages.size() != kStoredMessages) throw std::runtime_error("missing messages");
                benchmark::DoNotOptimize(messages);
            });
        }
    });
    state.SetItemsProcessed(state.iterations() * kStoredMessages);
}
BENCHMARK(BM_ReadMessages_Service)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every row of the task, every column read as text; `on_row` then sees the row. Inlined into each
// bare side so that each stays one function for callgrind --toggle-collect.
template <class OnRow>
[[gnu::always_inline]] inline void read_rows(sqlite3_stmt* select, const std::string& task_id,
                                             OnRow&& on_row) {
    sqlite3_bind_text(select, 1, task_id.c_str(), -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    int rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        ++rows;
        for (int column = 0; column < sqlite3_column_count(select); ++column) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, column));
            benchmark::DoNotOptimize(sqlite3_column_text(select, column));
        }
        on_row();
    }
    sqlite3_reset(select);
    if (rows != kStoredMessages) throw std::runtime_error("missing messages");
    benchmark::DoNotOptimize(bytes);
}

// One read of every row, every column as text. A function of its own so that an instruction
// count (callgrind --toggle-collect) can take it alone, as it takes get_messages_for_task.
[[gnu::noinline]] void read_bare(sqlite3_stmt* select, const std::string& task_id) {
    read_rows(select, task_id, [] {});
}

// The same read with each row's message parsed by simdjson into its kept parser's document, as the
// service's typed load first does: what is left above this is building the records.
[[gnu::noinline]] void read_bare_parsed(sqlite3_stmt* select, const std::string& task_id,
                                        simdjson::dom::parser& parser, int message_column) {
    read_rows(select, task_id, [&] {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, message_column));
        simdjson::dom::element root;
        if (parser.parse(text, static_cast<std::size_t>(sqlite3_column_bytes(select, message_column)))
                .get(root) != simdjson::SUCCESS)
            throw std::runtime_error("unparsed message");
        benchmark::DoNotOptimize(root);
    });
}

// The same rows through a bare SELECT on a kept connection, every column read as text; with
// `is_parsed`, each row's message parsed too.
void read_messages_bare(benchmark::State& state, bool is_parsed) {
    Fixture fixture;
    fixture.run([&](SQLDataModelService& service) {
        store_many(service, fixture.task().object_id);
        sqlite3* db = open_bare(fixture.path());
        sqlite3_stmt* select = nullptr;
        check(db, sqlite3_prepare_v2(
                      db,
                      "SELECT * FROM saved_agent_message WHERE task_id = ? ORDER BY created_at ASC, "
                      "insertion_sequence ASC",
                      -1, &select, nullptr));
        int message_column = -1;
        for (int column = 0; column < sqlite3_column_count(select); ++column) {
            if (std::string_view(sqlite3_column_name(select, column)) == "message") message_column = column;
        }
        if (message_column < 0) throw std::runtime_error("no message column");
        const std::string task_id = fixture.task().object_id.str();
        simdjson::dom::parser parser;
        for (auto _ : state) {
            if (is_parsed) {
                read_bare_parsed(select, task_id, parser, message_column);
            } else {
                read_bare(select, task_id);
            }
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
    });
    state.SetItemsProcessed(state.iterations() * kStoredMessages);
}

void BM_ReadMessages_BareSelect(benchmark::State& state) {
    read_messages_bare(state, false);
}
BENCHMARK(BM_ReadMessages_BareSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadMessages_BareSelectParse(benchmark::State& state) {
    read_messages_bare(state, true);
}
BENCHMARK(BM_ReadMessages_BareSelectParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace drovanel::data_model_bench
