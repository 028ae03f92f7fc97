#include "core/log/log_writer.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include "core/concurrency/concurrency_group.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace log_writer_test_helpers {

log::Record task_record(const std::string& task_id, std::string message) {
    log::Record record;
    record.level = log::kInfo;
    record.message = std::move(message);
    record.location = {"/src/x.cpp", "f", 1};
    record.extra = {{"task_id", task_id}};
    return record;
}

// Removes the sink when the test ends, also on failure.
class InstalledSink {
  public:
    explicit InstalledSink(std::shared_ptr<log::Sink> sink) : id_(log::add_sink(std::move(sink))) {}
    ~InstalledSink() { log::remove_sink(id_); }
    InstalledSink(const InstalledSink&) = delete;
    InstalledSink& operator=(const InstalledSink&) = delete;

  private:
    log::SinkId id_;
};

}  // namespace log_writer_test_helpers

TEST(LogWriter, ATaskRecordHasTheSameBytesInTheServerLogAndTheTaskLog) {
    namespace helpers = log_writer_test_helpers;
    test::TempDir dir;
    const auto server_file = dir.path() / "server" / "logs.jsonl";
    const TaskID task_id;
    {
        helpers::InstalledSink installed(std::make_shared<log::LogWriter>(server_file, std::nullopt));
        log::info("before the task");
        log::BindContext bound{{"task_id", task_id.str()}, {"log_type", "command_log"}};
        log::info("inside the task: gr\xC3\xBC\xC3\x9F");
    }
    const auto server_lines = test::read_lines(server_file);
    ASSERT_EQ(server_lines.size(), 2u);
    const auto task_file = dir.path() / "tasks" / (task_id.str() + ".json");
    EXPECT_EQ(task_file, log::task_log_file_path(dir.path() / "tasks", task_id));
    const auto task_lines = test::read_lines(task_file);
    ASSERT_EQ(task_lines.size(), 1u);
    EXPECT_EQ(task_lines[0], server_lines[1]);

    const auto record = nlohmann::json::parse(task_lines[0])["record"];
    EXPECT_EQ(record["message"], "inside the task: gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(record["extra"]["task_id"], task_id.str());
    EXPECT_EQ(record["extra"]["log_type"], "command_log");
}

TEST(LogWriter, AGroupThreadsRecordsCarryItsFullName) {
    namespace helpers = log_writer_test_helpers;
    test::TempDir dir;
    const auto server_file = dir.path() / "server" / "logs.jsonl";
    std::string system_name;
    {
        helpers::InstalledSink installed(std::make_shared<log::LogWriter>(server_file, std::nullopt));
        ConcurrencyGroup group("naming");
        group.run([&](ConcurrencyGroup& g) {
            g.start_new_thread(
                [&] {
                    char name[64] = {};
                    pthread_getname_np(pthread_self(), name, sizeof(name));
                    system_name = name;
                    log::info("from the group thread");
                },
                {.name = "repository-sync-worker"});
        });
    }
    std::vector<std::string> names;
    for (const auto& line : test::read_lines(server_file)) {
        const auto record = nlohmann::json::parse(line)["record"];
        if (record["message"] == "from the group thread") names.push_back(record["thread"]["name"]);
    }
    EXPECT_EQ(names, std::vector<std::string>{"repository-sync-worker"});
    EXPECT_EQ(system_name, "repository-sync");  // the 15 bytes the kernel keeps
}

TEST(LogWriter, KeepsAtMostTwoHundredTaskFilesOpenAndReopensByAppending) {
    namespace helpers = log_writer_test_helpers;
    test::TempDir dir;
    log::LogWriter writer(dir.path() / "server" / "logs.jsonl", std::nullopt);
    std::vector<TaskID> tasks(201);
    for (const auto& task : tasks) writer.write(helpers::task_record(task.str(), "first"));
    EXPECT_EQ(writer.open_task_file_count(), 200u);

    // The first task's file was closed; its next record is appended to it.
    writer.write(helpers::task_record(tasks[0].str(), "second"));
    EXPECT_EQ(writer.open_task_file_count(), 200u);
    const auto lines = test::read_lines(log::task_log_file_path(dir.path() / "tasks", tasks[0]));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["record"]["message"], "second");
    EXPECT_EQ(test::read_lines(log::task_log_file_path(dir.path() / "tasks", tasks[200])).size(), 1u);
}

TEST(LogWriter, ATaskIdThatIsNoTaskIdNamesNoFile) {
    namespace helpers = log_writer_test_helpers;
    struct Row {
        const char* name;
        std::string task_id;
    };
    const std::vector<Row> rows = {
        {"path outside the folder", "../../escaped"},
        {"tag with a path", "tsk_/../../escaped"},
        {"another id type", ProjectID().str()},
        {"suffix not base32", "tsk_" + std::string(26, '!')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto server_file = dir.path() / "logs" / "server" / "logs.jsonl";
        log::LogWriter writer(server_file, std::nullopt);
        EXPECT_ANY_THROW(writer.write(helpers::task_record(row.task_id, "bad id")));
        // The server log still has the record; no other file was made anywhere.
        EXPECT_EQ(test::read_lines(server_file).size(), 1u);
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file()) files.push_back(entry.path().string());
        }
        EXPECT_EQ(files, std::vector<std::string>{server_file.string()});
    }
}

TEST(LogWriter, EightThreadsLoggingAtOnceLeaveWholeLinesInOrder) {
    namespace helpers = log_writer_test_helpers;
    test::TempDir dir;
    const auto server_file = dir.path() / "server" / "logs.jsonl";
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kRecords = 400;
    std::vector<TaskID> tasks(kThreads);
    {
        // Small rotations, so that lines cross rotations too.
        auto jobs = std::make_unique<log::OwnThreadJobs>();
        auto* compressions = jobs.get();
        helpers::InstalledSink installed(std::make_shared<log::LogWriter>(
            server_file, log::RotationOptions{.max_bytes = 200'000, .retention = 1000}, std::move(jobs)));
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &tasks] {
                log::BindContext bound{{"task_id", tasks[t].str()}, {"thread_no", t}};
                for (std::size_t i = 0; i < kRecords; ++i)
                    log::info("record {} {}", i, std::string(i % 50, 'y'));
            });
        }
        for (auto& thread : threads) thread.join();
        compressions->wait_idle();
    }

    // Every line of the server log, rotated ones first, and of each task log parses, in order.
    std::vector<std::filesystem::path> rotated;
    for (const auto& entry : std::filesystem::directory_iterator(server_file.parent_path())) {
        if (entry.path().string().ends_with(".jsonl.gz")) rotated.push_back(entry.path());
    }
    std::sort(rotated.begin(), rotated.end());
    EXPECT_GE(rotated.size(), 2u);
    std::vector<std::string> server_lines;
    for (const auto& path : rotated) {
        const auto lines = test::read_gzip_lines(path);
        server_lines.insert(server_lines.end(), lines.begin(), lines.end());
    }
    const auto live_lines = test::read_lines(server_file);
    server_lines.insert(server_lines.end(), live_lines.begin(), live_lines.end());
    ASSERT_EQ(server_lines.size(), static_cast<std::size_t>(kThreads * kRecords));

    std::vector<std::vector<std::string>> server_by_thread(kThreads);
    for (const auto& line : server_lines) {
        const auto parsed = nlohmann::json::parse(line);  // a torn line does not parse
        server_by_thread[parsed["record"]["extra"]["thread_no"].get<std::size_t>()].push_back(line);
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const auto task_lines = test::read_lines(log::task_log_file_path(dir.path() / "tasks", tasks[t]));
        ASSERT_EQ(task_lines.size(), static_cast<std::size_t>(kRecords));
        for (std::size_t i = 0; i < task_lines.size(); ++i) {
            const auto message = nlohmann::json::parse(task_lines[i])["record"]["message"].get<std::string>();
            ASSERT_TRUE(message.starts_with(fmt::format("record {} ", i))) << message;
        }
        EXPECT_EQ(server_by_thread[t], task_lines);
    }
}

}  // namespace drovanel
