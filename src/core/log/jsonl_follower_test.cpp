#include "core/log/jsonl_follower.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"
#include "core/threads/events.hpp"
#include "core/utils/queues.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace jsonl_follower_test_helpers {

using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace): helper namespace only

void append(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::app);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<json::Json> poll(log::JsonlFileFollower& follower) {
    std::vector<json::Json> records;
    follower.poll([&](json::Json record) { records.push_back(std::move(record)); });
    return records;
}

// Runs the observer on a thread of its own; stops and joins it at the end of the test.
class RunningObserver {
  public:
    RunningObserver(
        const std::filesystem::path& path,
        std::function<bool(json::Json&)> filter = [](json::Json&) { return true; })
        : thread_([this, path, filter = std::move(filter)] {
              try {
                  log::observe_jsonl_log_file(path, queue, filter, stop, 10ms);
              } catch (...) {
                  failure = std::current_exception();
              }
              finished.set();
          }) {}
    ~RunningObserver() { stop_and_join(); }
    RunningObserver(const RunningObserver&) = delete;
    RunningObserver& operator=(const RunningObserver&) = delete;

    void stop_and_join() {
        stop.set();
        if (thread_.joinable()) thread_.join();
    }

    Queue<json::Json> queue;
    Event stop;
    Event finished;
    std::exception_ptr failure;

  private:
    std::thread thread_;
};

}  // namespace jsonl_follower_test_helpers

TEST(JsonlFileFollower, WaitsForTheEndOfALineAndForSplitCharacters) {
    namespace helpers = jsonl_follower_test_helpers;
    test::TempDir dir;
    const auto path = dir.path() / "task.json";
    log::JsonlFileFollower follower(path);
    EXPECT_TRUE(helpers::poll(follower).empty());  // no file yet
    EXPECT_FALSE(follower.is_open());

    // "€" is E2 82 AC; the write stops inside it, then inside the line.
    helpers::append(path, "{\"n\":1}\n{\"text\":\"price 5 \xE2\x82");
    auto records = helpers::poll(follower);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["n"], 1);
    helpers::append(path, "\xAC\"");
    EXPECT_TRUE(helpers::poll(follower).empty());
    helpers::append(path, "}\n");
    records = helpers::poll(follower);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["text"], "price 5 \xE2\x82\xAC");
    EXPECT_EQ(follower.poll([](json::Json) { ADD_FAILURE() << "nothing is new"; }), 0u);
}

TEST(JsonlFileFollower, ALineThatIsNoJsonObjectIsLoggedAndSkipped) {
    namespace helpers = jsonl_follower_test_helpers;
    test::TempDir dir;
    const auto path = dir.path() / "task.json";
    // A number beyond double and a deep nesting once ended the follower's thread.
    const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
    helpers::append(path, "{not json\n[1, 2]\nbad \xFF byte\n{\"big\":1e400}\n" + deep + "\n{\"n\":2}\n");
    test::LogCapture capture;
    log::JsonlFileFollower follower(path);
    const auto records = helpers::poll(follower);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["n"], 2);

    std::vector<std::string> failures;
    for (const auto& record : capture.records()) {
        if (record.level.no == log::kError.no) failures.push_back(record.field_text("line"));
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"{not json", "[1, 2]", "bad \xEF\xBF\xBD byte",
                                                  "{\"big\":1e400}", deep}));
    EXPECT_EQ(capture.messages().front().rfind("Failed to parse JSON: {not json", 0), 0u);
}

TEST(JsonlFileFollower, ALineLongerThanTheCapIsDroppedWhetherOrNotItHasEnded) {
    namespace helpers = jsonl_follower_test_helpers;
    test::TempDir dir;
    const auto path = dir.path() / "task.json";
    test::LogCapture capture;
    log::JsonlFileFollower follower(path, 64);
    const std::string long_line = "{\"pad\":\"" + std::string(100, 'x') + "\"}";
    helpers::append(path, "{\"n\":1}\n" + long_line + "\n{\"n\":2}\n");
    auto records = helpers::poll(follower);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["n"], 2);

    // A line that has not ended is let go as soon as it is too long, not kept until its end.
    helpers::append(path, "{\"pad\":\"" + std::string(100, 'y'));
    EXPECT_TRUE(helpers::poll(follower).empty());
    helpers::append(path, std::string(1000, 'y'));
    EXPECT_TRUE(helpers::poll(follower).empty());
    helpers::append(path, "\"}\n{\"n\":3}\n");
    records = helpers::poll(follower);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["n"], 3);

    std::size_t warnings = 0;
    for (const auto& record : capture.records()) {
        if (record.level.no == log::kWarning.no) {
            ++warnings;
            EXPECT_EQ(record.message.find("xxx"), std::string::npos) << record.message;
        }
    }
    EXPECT_EQ(warnings, 2u);
}

TEST(JsonlFileFollower, FollowsANewFileAtThePathFromItsStart) {
    namespace helpers = jsonl_follower_test_helpers;
    struct Row {
        const char* name;
        bool is_deleted_first;  // else moved over by a rename
        std::string new_content;
    };
    const std::vector<Row> rows = {
        {"deleted, recreated shorter", true, "{\"new\":1}\n"},
        {"deleted, recreated longer", true, "{\"new\":1}\n{\"new\":2}\n{\"new\":3}\n{\"new\":4}\n"},
        {"replaced by a rename", false, "{\"new\":1}\n{\"new\":2}\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto path = dir.path() / "task.json";
        helpers::append(path, "{\"old\":1}\n");
        log::JsonlFileFollower follower(path);
        ASSERT_EQ(helpers::poll(follower).size(), 1u);

        // The old file gets one more record and half a line before it goes.
        helpers::append(path, "{\"old\":2}\n{\"old\":");
        if (row.is_deleted_first) {
            std::filesystem::remove(path);
            helpers::append(path, row.new_content);
        } else {
            helpers::append(dir.path() / "next.json", row.new_content);
            std::filesystem::rename(dir.path() / "next.json", path);
        }
        std::vector<json::Json> records;
        for (int i = 0; i < 3; ++i) {
            const auto polled = helpers::poll(follower);
            records.insert(records.end(), polled.begin(), polled.end());
        }
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.front(), json::Json::parse(R"({"old":2})"));
        std::string new_lines;
        for (std::size_t i = 1; i < records.size(); ++i) new_lines += records[i].dump() + "\n";
        EXPECT_EQ(new_lines, row.new_content);
    }
}

TEST(JsonlFileFollower, AFileCutInPlaceFails) {
    namespace helpers = jsonl_follower_test_helpers;
    struct Row {
        std::string name;
        std::string written_after_the_cut;
    };
    for (const Row& row : std::vector<Row>{
             {"shrunk", ""},
             // Same file, now longer than what was read: only its bytes tell.
             {"cut and written again between two looks", "{\"m\":22}\n{\"m\":23}\n"},
         }) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto path = dir.path() / "task.json";
        helpers::append(path, "{\"n\":1}\n");
        log::JsonlFileFollower follower(path);
        ASSERT_EQ(helpers::poll(follower).size(), 1u);
        std::filesystem::resize_file(path, 0);
        if (!row.written_after_the_cut.empty()) helpers::append(path, row.written_after_the_cut);
        try {
            helpers::poll(follower);
            ADD_FAILURE() << "no failure";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "File size decreased, possible truncation or rotation detected.");
        }
    }
}

TEST(ObserveJsonlLogFile, StoppedBeforeTheFileExistsReturnsPromptly) {
    namespace helpers = jsonl_follower_test_helpers;
    test::TempDir dir;
    helpers::RunningObserver observer(dir.path() / "never.json");
    observer.stop.set();
    EXPECT_TRUE(observer.finished.wait(std::chrono::seconds(2)));
    observer.stop_and_join();
    EXPECT_EQ(observer.failure, nullptr);
    EXPECT_EQ(observer.queue.size(), 0u);
}

TEST(ObserveJsonlLogFile, QueuesFilteredRecordsAcrossARecreatedFile) {
    namespace helpers = jsonl_follower_test_helpers;
    test::TempDir dir;
    const auto path = dir.path() / "task.json";
    helpers::RunningObserver observer(path, [](json::Json& record) {
        if (record.value("log_type", "") != "command_log") return false;
        record["task_id"] = "tsk_1";
        return true;
    });
    helpers::append(path, R"({"log_type":"command_log","n":1})"
                          "\n"
                          R"({"log_type":"message_log","n":2})"
                          "\n");
    auto first = observer.queue.get(std::chrono::seconds(5));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, json::Json::parse(R"({"log_type":"command_log","n":1,"task_id":"tsk_1"})"));

    std::filesystem::remove(path);
    helpers::append(path, R"({"log_type":"command_log","n":3})"
                          "\n"
                          R"({"log_type":"command_log","n":4})");
    auto second = observer.queue.get(std::chrono::seconds(5));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["n"], 3);
    helpers::append(path, "\n");
    auto third = observer.queue.get(std::chrono::seconds(5));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ((*third)["n"], 4);

    observer.stop_and_join();
    EXPECT_EQ(observer.failure, nullptr);
    EXPECT_EQ(observer.queue.size(), 0u);
}

TEST(ObserveJsonlLogFile, TruncationEndsTheObserverWithALoggedFailure) {
    namespace helpers = jsonl_follower_test_helpers;
    test::TempDir dir;
    const auto path = dir.path() / "task.json";
    helpers::append(path, "{\"n\":1}\n");
    test::LogCapture capture;
    helpers::RunningObserver observer(path);
    ASSERT_TRUE(observer.queue.get(std::chrono::seconds(5)).has_value());
    std::filesystem::resize_file(path, 0);
    // The observer logs the failure's stack before it ends, which can take seconds on a loaded machine.
    ASSERT_TRUE(observer.finished.wait(std::chrono::seconds(60)));
    observer.stop_and_join();
    ASSERT_NE(observer.failure, nullptr);
    EXPECT_EQ(exception_text(observer.failure),
              "File size decreased, possible truncation or rotation detected.");
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message.rfind("Failure in file watcher thread", 0), 0u)
        << records.back().message;
    EXPECT_EQ(records.back().level.no, log::kError.no);
}

}  // namespace drovanel
