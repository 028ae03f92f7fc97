#include "core/log/log_exception.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors/reporting_hooks.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace log_exception_test_helpers {

std::exception_ptr thrown(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

struct FakeScope : reporting::ReportingScope {
    explicit FakeScope(std::map<std::string, std::vector<std::string>>& extras) : extras_(extras) {}
    void set_extra(std::string_view key, std::vector<std::string> values) override {
        extras_[std::string(key)] = std::move(values);
    }

  private:
    std::map<std::string, std::vector<std::string>>& extras_;
};

struct FakeHandler : reporting::ErrorReportEventHandler {
    void schedule_callbacks(std::vector<std::function<void()>> callbacks) override {
        for (auto& callback : callbacks) scheduled.push_back(std::move(callback));
    }
    std::unique_ptr<reporting::ReportingScope> push_scope() override {
        ++scopes_opened;
        return std::make_unique<FakeScope>(extras);
    }
    std::vector<std::function<void()>> scheduled;
    std::map<std::string, std::vector<std::string>> extras;
    int scopes_opened = 0;
};

struct FakeUploads : reporting::Uploads {
    std::string get_s3_upload_key(std::string_view prefix, std::string_view suffix) override {
        return fmt::format("{}_{}{}", prefix, ++counter, suffix);
    }
    std::optional<std::string> get_s3_upload_url(const std::string& key) override {
        if (!is_set_up) return std::nullopt;
        return "s3://bucket/" + key;
    }
    std::optional<std::string> upload_to_s3_with_key(const std::string& key, std::string contents) override {
        uploaded[key] = std::move(contents);
        return get_s3_upload_url(key);
    }
    bool is_set_up = true;
    int counter = 0;
    std::map<std::string, std::string> uploaded;
};

// Installs the fakes for one test and removes them after.
struct InstalledHooks {
    InstalledHooks(std::shared_ptr<FakeHandler> handler, std::shared_ptr<FakeUploads> uploads) {
        reporting::register_sentry_event_handler(std::move(handler));
        reporting::register_uploads(std::move(uploads));
    }
    ~InstalledHooks() {
        reporting::register_sentry_event_handler(nullptr);
        reporting::register_uploads(nullptr);
    }
};

[[gnu::noinline]] void log_from_named_call_site(const std::exception_ptr& eptr) {
    log_exception(eptr, "Failed with {}", 3);
}

// Reads the texts of the records it is given while they are logged, as a console does; the others
// it leaves alone.
struct ReadingSink : log::Sink {
    void write(const log::Record& record) override {
        if (!is_reading) return;
        messages.push_back(record.message.str());
        tracebacks.push_back(record.exception ? record.exception->traceback.str() : "");
    }
    bool is_reading = true;
    std::vector<std::string> messages;
    std::vector<std::string> tracebacks;
};

// Holds a sink for the length of a test.
struct AddedSink {
    explicit AddedSink(std::shared_ptr<log::Sink> sink) : id(log::add_sink(std::move(sink))) {}
    ~AddedSink() { log::remove_sink(id); }
    log::SinkId id;
};

bool is_console_writing_every_record() {
    const char* choice = std::getenv("DROVANEL_TEST_LOG");
    return choice != nullptr && std::string_view(choice) == "all";
}

}  // namespace log_exception_test_helpers

TEST(LogException, LogsAnExceptionObjectOnceAlsoAfterARethrow) {
    test::LogCapture capture;
    try {
        try {
            throw TelvoError("disk full");
        } catch (const TelvoError& e) {
            log_exception(e, "Inner layer failed");
            throw;
        }
    } catch (...) {
        const auto eptr = std::current_exception();
        try {
            std::rethrow_exception(eptr);
        } catch (const BaseException& again) {
            log_exception(again, ExceptionPriority::HIGH_PRIORITY, "Outer layer failed");
        }
        log_exception(eptr, "Outermost layer failed");
    }
    // A different object with the same type and text is logged on its own.
    log_exception(log_exception_test_helpers::thrown([] { throw TelvoError("disk full"); }), "Another one");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level.no, log::kError.no);
    EXPECT_EQ(records[0].message.rfind("Inner layer failed\n\n", 0), 0u);
    EXPECT_EQ(records[1].level.no, log::kInfo.no);
    EXPECT_EQ(records[1].message,
              "Skipping duplicate log of exception disk full with message \"Outer layer failed\"");
    EXPECT_EQ(records[2].message,
              "Skipping duplicate log of exception disk full with message \"Outermost layer failed\"");
    EXPECT_EQ(records[3].level.no, log::kError.no);
    EXPECT_EQ(records[3].message.rfind("Another one\n\n", 0), 0u);
}

TEST(LogException, LevelFollowsThePriority) {
    log::ensure_core_log_levels_configured();
    struct Row {
        const char* name;
        std::optional<ExceptionPriority> priority;
        int level;
    };
    const std::vector<Row> rows = {
        {"no priority", std::nullopt, 40},
        {"low", ExceptionPriority::LOW_PRIORITY, 37},
        {"medium", ExceptionPriority::MEDIUM_PRIORITY, 38},
        {"high", ExceptionPriority::HIGH_PRIORITY, 39},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        log_exception(log_exception_test_helpers::thrown([] { throw ValueError("x"); }),
                      ExceptionLogOptions{.priority = row.priority}, "failed");
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level.no, row.level);
        EXPECT_EQ(log::level_by_name(records[0].level.name).no, row.level);
    }
}

TEST(LogException, RecordCarriesCallSiteStackExceptionAndCallerLocation) {
    test::LogCapture capture;
    const auto eptr = log_exception_test_helpers::thrown([] { throw ExpectedError("bad {input}"); });
    log_exception_test_helpers::log_from_named_call_site(eptr);
    const auto value_error = log_exception_test_helpers::thrown([] { throw ValueError("v"); });
    // One line: compilers differ on which line of a call spanning several its default arguments see.
    const int line = __LINE__ + 1;
    log_exception(value_error, "Failed to parse JSON: {line}", fmt::arg("line", "{\"a\": }"));

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    const auto& message = records[0].message;
    EXPECT_EQ(message.rfind("Failed with 3\n\nlog_exception CALL SITE TRACEBACK:\n\n", 0), 0u) << message;
    EXPECT_NE(message.find("log_from_named_call_site"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("ORIGINAL EXCEPTION TRACEBACK FOLLOWS:\n")) << message;
    ASSERT_TRUE(records[0].exception.has_value());
    EXPECT_EQ(records[0].exception->type, "drovanel::ExpectedError");
    EXPECT_EQ(records[0].exception->value, "bad {input}");
    EXPECT_TRUE(records[0].exception->traceback.ends_with("drovanel::ExpectedError: bad {input}\n"));

    // Named placeholders are filled and kept as fields; the location is the caller's.
    EXPECT_EQ(records[1].message.rfind("Failed to parse JSON: {\"a\": }\n\n", 0), 0u) << records[1].message;
    EXPECT_EQ(records[1].field_text("line"), "{\"a\": }");
    EXPECT_EQ(records[1].location.line, line);
    EXPECT_TRUE(std::string_view(records[1].location.file).ends_with("log_exception_test.cpp"));
}

// A record whose texts nobody reads costs no stack resolution; reading them resolves each stack once,
// however many copies and threads read.
TEST(LogException, StacksAreResolvedOnlyWhenTheRecordIsRead) {
    if (log_exception_test_helpers::is_console_writing_every_record()) {
        GTEST_SKIP() << "DROVANEL_TEST_LOG=all: the console reads every record as it comes";
    }
    auto handler = std::make_shared<log_exception_test_helpers::FakeHandler>();
    auto uploads = std::make_shared<log_exception_test_helpers::FakeUploads>();
    log_exception_test_helpers::InstalledHooks installed(handler, uploads);
    test::LogCapture capture;
    const auto eptr = log_exception_test_helpers::thrown([] { throw ValueError("never shown"); });

    const auto before = CapturedStack::resolution_count();
    log_exception(eptr, "Failed quietly");
    EXPECT_EQ(CapturedStack::resolution_count(), before);

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const log::Record copy = records[0];
    std::thread reader([&] {
        EXPECT_TRUE(copy.message.ends_with("ORIGINAL EXCEPTION TRACEBACK FOLLOWS:\n")) << copy.message;
    });
    reader.join();
    EXPECT_EQ(CapturedStack::resolution_count(), before + 1);  // the call site's
    EXPECT_TRUE(records[0].exception->traceback.ends_with("drovanel::ValueError: never shown\n"));
    EXPECT_EQ(CapturedStack::resolution_count(), before + 2);  // and the exception's

    // The report's uploads read the same texts: nothing more to resolve.
    for (auto& action : handler->scheduled) action();
    EXPECT_EQ(uploads->uploaded["original_exc_traceback_with_vars_2.txt"], records[0].exception->traceback);
    EXPECT_NE(records[0].message.find(uploads->uploaded["logsite_traceback_1.txt"]), std::string::npos);
    EXPECT_NE(log::format_text(copy, false).find("drovanel::ValueError: never shown"), std::string::npos);
    EXPECT_EQ(CapturedStack::resolution_count(), before + 2);
}

// The texts read long after the record was logged (the exception gone, the thread's record reused,
// on another thread) are the ones a console reading at once gets.
TEST(LogException, TextsReadLaterAreTheTextsReadAtOnce) {
    auto reading = std::make_shared<log_exception_test_helpers::ReadingSink>();
    test::LogCapture capture;
    {
        log_exception_test_helpers::AddedSink added(reading);
        // Twice the same stacks: thrown from one place, logged from one place.
        for (int round = 0; round < 2; ++round) {
            reading->is_reading = round == 0;
            try {
                std::rethrow_exception(log_exception_test_helpers::thrown([] { throw ValueError("v"); }));
            } catch (const ValueError& e) {
                log_exception(e, "Failed in round {}", "n");
            }
        }
        log::info("another record on this thread");
    }

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    ASSERT_EQ(reading->messages.size(), 1u);
    std::string message;
    std::string traceback;
    std::thread reader([&] {
        message = records[1].message.str();
        traceback = records[1].exception->traceback.str();
    });
    reader.join();
    EXPECT_EQ(message, reading->messages[0]);
    EXPECT_EQ(traceback, reading->tracebacks[0]);
    EXPECT_EQ(message.rfind("Failed in round n\n\nlog_exception CALL SITE TRACEBACK:\n\n  File \"", 0), 0u)
        << message;
    EXPECT_NE(message.find("TextsReadLaterAreTheTextsReadAtOnce"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("ORIGINAL EXCEPTION TRACEBACK FOLLOWS:\n")) << message;
    EXPECT_EQ(traceback.rfind("Traceback (most recent call last):\n  File \"", 0), 0u) << traceback;
    EXPECT_TRUE(traceback.ends_with("drovanel::ValueError: v\n")) << traceback;
}

TEST(LogException, ExceptionOutsideOurTreeIsLoggedEachTime) {
    test::LogCapture capture;
    const auto eptr = log_exception_test_helpers::thrown([] { throw std::runtime_error("plain"); });
    log_exception(eptr, "first {taken literally}");
    log_exception(eptr, "second");
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], "Unable to guarantee that plain will not be logged again");
    EXPECT_EQ(messages[1].rfind("first {taken literally}\n\n", 0), 0u);
    EXPECT_EQ(messages[2], "Unable to guarantee that plain will not be logged again");
    EXPECT_EQ(messages[3].rfind("second\n\n", 0), 0u);
}

TEST(LogException, UploadsAreScheduledAndListedInTheReportScope) {
    auto handler = std::make_shared<log_exception_test_helpers::FakeHandler>();
    auto uploads = std::make_shared<log_exception_test_helpers::FakeUploads>();
    log_exception_test_helpers::InstalledHooks installed(handler, uploads);

    log_exception(log_exception_test_helpers::thrown([] { throw ValueError("v"); }),
                  {.sentry_extra_uploads = {{"request", "body"}, {"response", "answer"}}}, "with extras");
    EXPECT_EQ(handler->scopes_opened, 1);
    EXPECT_THAT(handler->extras["uploaded_files"],
                ::testing::ElementsAre("s3://bucket/logsite_traceback_1.txt",
                                       "s3://bucket/original_exc_traceback_with_vars_2.txt",
                                       "s3://bucket/request_3.txt", "s3://bucket/response_4.txt"));
    ASSERT_EQ(handler->scheduled.size(), 4u);
    for (auto& action : handler->scheduled) action();
    EXPECT_THAT(uploads->uploaded["logsite_traceback_1.txt"], ::testing::HasSubstr("UploadsAreScheduled"));
    EXPECT_THAT(uploads->uploaded["original_exc_traceback_with_vars_2.txt"],
                ::testing::EndsWith("drovanel::ValueError: v\n"));
    EXPECT_EQ(uploads->uploaded["response_4.txt"], "answer");
}

TEST(LogException, WithoutUploadsTheReportNamesNoFiles) {
    auto handler = std::make_shared<log_exception_test_helpers::FakeHandler>();
    auto uploads = std::make_shared<log_exception_test_helpers::FakeUploads>();
    uploads->is_set_up = false;
    log_exception_test_helpers::InstalledHooks installed(handler, uploads);
    log_exception(log_exception_test_helpers::thrown([] { throw ValueError("v"); }), "no uploads");
    EXPECT_EQ(handler->extras.count("uploaded_files"), 0u);
    for (auto& action : handler->scheduled) action();
    EXPECT_FALSE(uploads->get_s3_upload_url("anything").has_value());
}

}  // namespace drovanel
