#include "core/log/log.hpp"

#include <deque>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {
namespace log_test_helpers {

log::Record record_at(std::string file, int line, std::string function) {
    static std::deque<std::string> storage;  // the location holds C strings
    storage.push_back(std::move(file));
    storage.push_back(std::move(function));
    log::Record record;
    record.location = {storage[storage.size() - 2].c_str(), storage.back().c_str(), line};
    return record;
}

std::string padded(const std::string& text) {
    return std::string(60 - text.size(), ' ') + text;
}

}  // namespace log_test_helpers

TEST(Log, LevelsRegisterOnceAndKeepTheirNumbers) {
    log::ensure_core_log_levels_configured();
    log::ensure_core_log_levels_configured({{{"AUDIT", 33}}});
    EXPECT_EQ(log::level_by_name("HIGH_PRIORITY").no, 39);
    EXPECT_EQ(log::level_by_name("DETAIL").no, 15);
    EXPECT_EQ(log::level_by_name("AUDIT").no, 33);

    // A known name is never renumbered, also not the built-in ones.
    log::ensure_core_log_levels_configured({{{"AUDIT", 34}, {"INFO", 21}}});
    EXPECT_EQ(log::level_by_name("AUDIT").no, 33);
    EXPECT_EQ(log::level_by_name("INFO").no, 20);

    EXPECT_THROW(log::level_by_name("NO_SUCH_LEVEL"), ValueError);
    EXPECT_THROW(log::register_level("", 3), ValueError);
}

TEST(Log, FormatsPlaceholdersButTakesATextWithoutArgumentsLiterally) {
    test::LogCapture capture;
    log::info("copied {} files to {}", 3, "/tmp/x");
    log::info("dict {'a': 1} stays");
    const std::string runtime_text = "runtime {}";
    log::info(runtime_text);
    log::info(fmt::runtime(runtime_text), 7);
    log::info(fmt::runtime("needs {} {}"), 1);  // too few arguments: logged, not thrown

    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "copied 3 files to /tmp/x");
    EXPECT_EQ(messages[1], "dict {'a': 1} stays");
    EXPECT_EQ(messages[2], "runtime {}");
    EXPECT_EQ(messages[3], "runtime 7");
    EXPECT_EQ(messages[4].rfind("needs {} {}", 0), 0u) << messages[4];
}

TEST(Log, NamedArgumentsBecomeContextFields) {
    test::LogCapture capture;
    log::warning("Failed to parse JSON: {line}", fmt::arg("line", "{not json"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Failed to parse JSON: {not json");
    EXPECT_EQ(records[0].field_text("line"), "{not json");
    EXPECT_EQ(records[0].level.no, log::kWarning.no);
}

TEST(Log, RecordsTheCallersLocation) {
    test::LogCapture capture;
    const int line = __LINE__ + 1;
    log::detail("output line");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].location.line, line);
    EXPECT_TRUE(std::string_view(records[0].location.file).ends_with("log_test.cpp"));
    EXPECT_NE(std::string_view(records[0].location.function).find("TestBody"), std::string_view::npos);
    EXPECT_EQ(records[0].level.no, log::kDetailLevel);
}

TEST(Log, SinksTakeOnlyTheirLevelsAndStopWhenRemoved) {
    struct Counter : log::Sink {
        void write(const log::Record&) override { ++count; }
        int count = 0;
    };
    auto counter = std::make_shared<Counter>();
    const auto id = log::add_sink(counter, log::kWarning.no);
    log::info("below");
    log::log(log::kLowPriority, "at {}", 37);
    // A lower level lets the lower records through; a higher one holds back what it passed.
    EXPECT_TRUE(log::set_sink_level(id, log::kDebug.no));
    log::debug("now at its level");
    EXPECT_TRUE(log::set_sink_level(id, log::kError.no));
    log::warning("now below");
    EXPECT_TRUE(log::remove_sink(id));
    log::error("after removal");
    EXPECT_EQ(counter->count, 2);
    EXPECT_FALSE(log::remove_sink(id));
    EXPECT_FALSE(log::set_sink_level(id, log::kInfo.no));
}

TEST(Log, ARecordLoggedFromInsideASinkLeavesTheOuterRecordWhole) {
    // Each thread reuses one record; a sink that logs must not overwrite the one being written.
    struct LoggingSink : log::Sink {
        void write(const log::Record& record) override {
            if (record.message == "outer") log::warning("inner {}", fmt::arg("depth", 2));
        }
    };
    const auto id = log::add_sink(std::make_shared<LoggingSink>(), log::kTrace.no);
    test::LogCapture capture;
    {
        const log::BindContext bound{{"request_id", "rqst_1"}};
        log::info("outer", fmt::arg("depth", 1));
    }
    log::info("after");
    log::remove_sink(id);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "inner 2");
    EXPECT_EQ(records[0].field_text("depth"), "2");
    EXPECT_EQ(records[1].message, "outer");
    EXPECT_EQ(records[1].field_text("depth"), "1");
    EXPECT_EQ(records[1].field_text("request_id"), "rqst_1");
    EXPECT_EQ(records[1].level.no, log::kInfo.no);
    // Nothing of an earlier record is left in a later one.
    EXPECT_EQ(records[2].message, "after");
    EXPECT_EQ(records[2].field("depth"), nullptr);
    EXPECT_EQ(records[2].field("request_id"), nullptr);
}

TEST(Log, ADestructorLoggingAtThreadExitIsRecorded) {
    // Made before the thread's first record, so destroyed after the logger's per-thread state.
    struct LogsWhenDestroyed {
        ~LogsWhenDestroyed() { log::info("thread object destroyed with {}", std::string(40, 'x')); }
    };
    test::LogCapture capture;
    std::thread([] {
        thread_local LogsWhenDestroyed object;
        (void)&object;
        log::info("thread running with {}", std::string(40, 'y'));
    }).join();
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"thread running with " + std::string(40, 'y'),
                                        "thread object destroyed with " + std::string(40, 'x')}));
}

TEST(Log, BoundContextNestsAndUnbinds) {
    test::LogCapture capture;
    {
        log::BindContext outer{{"task_id", "tsk_1"}, {"route", "/a"}};
        {
            log::BindContext inner{{"route", "/b"}, {"attempt", 2}};
            log::info("inner");
        }
        log::info("outer");
    }
    log::info("none");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].field_text("task_id"), "tsk_1");
    EXPECT_EQ(records[0].field_text("route"), "/b");
    EXPECT_EQ(records[0].field_text("attempt"), "2");
    EXPECT_EQ(records[1].field_text("route"), "/a");
    EXPECT_EQ(records[1].field("attempt"), nullptr);
    EXPECT_EQ(records[2].field("task_id"), nullptr);
}

TEST(Log, ContextCrossesToAnotherThreadOnlyBySnapshot) {
    test::LogCapture capture;
    log::BindContext bound{{"request_id", "rqst_9"}};
    const auto snapshot = log::snapshot_context();
    std::thread([] { log::info("plain thread"); }).join();
    std::thread([&snapshot] {
        log::RestoreContext restored(snapshot);
        log::info("handed over");
    }).join();
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].field("request_id"), nullptr);
    EXPECT_EQ(records[1].field_text("request_id"), "rqst_9");
}

TEST(Log, FullLocationFitsSixtyColumns) {
    const auto cwd = std::filesystem::current_path();
    // 72 characters with ":1:fn"; without its first component, 51.
    const std::string long_path = "aaaaaaaaaaaaaaaaaaaa/bbbbbbbbbbbbbbbbbbbb/cccccccccccccccccccc/file";
    struct Row {
        const char* name;
        log::Record record;
        std::string expected;
    };
    auto bound = log_test_helpers::record_at("/x.cpp", 1, "f");
    bound.extra.emplace_back("full_location", std::string(75, 'z'));
    const std::vector<Row> rows = {
        {"relative to the working folder",
         log_test_helpers::record_at((cwd / "src/pkg/module").string(), 12, "run"),
         log_test_helpers::padded("src/pkg/module:12:run")},
        {"outside the working folder", log_test_helpers::record_at("/elsewhere/m.cpp", 3, "g"),
         log_test_helpers::padded("/elsewhere/m.cpp:3:g")},
        {"leading components dropped", log_test_helpers::record_at(long_path, 1, "fn"),
         log_test_helpers::padded("bbbbbbbbbbbbbbbbbbbb/cccccccccccccccccccc/file:1:fn")},
        {"no slash: last sixty characters", bound, std::string(60, 'z')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto location = log::fix_full_location(row.record);
        EXPECT_EQ(location.size(), log::kLocationWidth);
        EXPECT_EQ(location, row.expected);
    }
}

TEST(Log, TaskIdColumn) {
    EXPECT_EQ(log::format_task_id("abc"), std::string(13, ' ') + "abc");
    EXPECT_EQ(log::format_task_id("tsk_0123456789abcdefghijklmnop"), "tsk_0123456789ab");
}

TEST(Log, TextLineHasLevelLocationContextAndException) {
    auto record = log_test_helpers::record_at("/src/x.cpp", 5, "f");
    record.level = log::kInfo;
    record.message = "hello";
    record.extra.emplace_back("formatted_context", " [rqst_1]");
    record.extra.emplace_back("route", "/api/v1/tasks");
    record.exception =
        ExceptionInfo{"drovanel::ValueError", "bad", "Traceback...\ndrovanel::ValueError: bad\n"};
    const auto text = log::format_text(record, false);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find(" |INFO   | "), std::string::npos) << text;
    EXPECT_NE(
        text.find("/src/x.cpp:5:f [rqst_1]:/api/v1/tasks - hello\nTraceback...\ndrovanel::ValueError: bad"),
        std::string::npos)
        << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(log::format_text(record, true).find('\x1b'), std::string::npos);
}

TEST(Log, NestedSectionsLogInOrderWithHeadings) {
    test::LogCapture capture;
    log::section("outer", [] { log::section("inner", [] {}); });
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "# Start: outer");
    EXPECT_EQ(messages[1], "## Start: inner");
    EXPECT_EQ(messages[2].rfind("## Done: inner (took ", 0), 0u) << messages[2];
    EXPECT_EQ(messages[3].rfind("# Done: outer (took ", 0), 0u) << messages[3];
    EXPECT_TRUE(messages[3].ends_with(" seconds)"));
    const auto records = capture.records();
    const auto* section = records[3].field("section");
    ASSERT_NE(section, nullptr);
    EXPECT_NE(log::to_text(*section).find("result: success"), std::string::npos);
}

TEST(Log, SectionReportsFailureAndCancellationAndPassesThemOn) {
    struct Row {
        const char* name;
        std::function<void()> body;
        std::string prefix;
        std::string remark;
    };
    const std::vector<Row> rows = {
        {"failure", [] { throw ValueError("broken"); }, "# Failed: work", " (within "},
        {"cancellation", [] { throw Cancellation("stop"); }, "# Cancelled: work", " (took "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        log::Section section("work");
        EXPECT_ANY_THROW(section.run(row.body));
        const auto messages = capture.messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1].rfind(row.prefix + row.remark, 0), 0u) << messages[1];
        EXPECT_GE(section.elapsed(), 0.0);
    }
    // The depth went back to zero after the failures.
    test::LogCapture capture;
    EXPECT_EQ(log::section("after", [] { return 5; }), 5);
    EXPECT_EQ(capture.messages()[0], "# Start: after");
}

}  // namespace drovanel
