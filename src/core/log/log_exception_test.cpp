#include "core/log/log_exception.hpp"

#include <map>
#include <mutex>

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
