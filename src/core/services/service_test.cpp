#include "core/services/service.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {

namespace service_test_detail {

class RecordingService : public Service {
  public:
    RecordingService(std::shared_ptr<ConcurrencyGroup> group, std::vector<std::string>& calls,
                     bool is_start_failing, bool is_stop_failing)
        : Service(std::move(group)),
          calls_(calls),
          is_start_failing_(is_start_failing),
          is_stop_failing_(is_stop_failing) {}

    void start() override {
        calls_.push_back("start");
        if (is_start_failing_) {
            throw ValueError("start broke");
        }
    }
    void stop() override {
        calls_.push_back("stop");
        if (is_stop_failing_) {
            throw ValueError("stop broke");
        }
    }

  private:
    std::vector<std::string>& calls_;
    bool is_start_failing_;
    bool is_stop_failing_;
};

}  // namespace service_test_detail

TEST(Service, RunStartsAndStopsInsideItsGroup) {
    struct Row {
        std::string name;
        bool is_start_failing;
        bool is_body_failing;
        bool is_stop_failing;
        std::vector<std::string> calls;
        std::string main_exception;  // empty: no failure
    };
    std::vector<Row> rows = {
        {"all well", false, false, false, {"start", "body", "stop"}, ""},
        {"start fails", true, false, false, {"start"}, "start broke"},
        {"body fails", false, true, false, {"start", "body", "stop"}, "body broke"},
        {"stop fails", false, false, true, {"start", "body", "stop"}, "stop broke"},
        {"body and stop fail", false, true, true, {"start", "body", "stop"}, "body broke"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        std::vector<std::string> calls;
        service_test_detail::RecordingService service(std::make_shared<ConcurrencyGroup>("service"), calls,
                                                      row.is_start_failing, row.is_stop_failing);
        try {
            service.run([&] {
                calls.push_back("body");
                if (row.is_body_failing) {
                    throw ValueError("body broke");
                }
            });
            EXPECT_EQ(row.main_exception, "");
        } catch (const ConcurrencyExceptionGroup& group) {
            EXPECT_EQ(exception_text(group.main_exception()), row.main_exception);
        }
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(service.concurrency_group().state(), ConcurrencyGroupState::EXITED);
    }
}

TEST(Service, RuntimesAreLabelledWithTheClassName) {
    test::LogCapture capture;
    std::vector<std::string> calls;
    service_test_detail::RecordingService service(std::make_shared<ConcurrencyGroup>("service"), calls, false,
                                                  false);
    EXPECT_EQ(service.run({.log_runtimes = true}, [] { return 3; }), 3);
    std::vector<std::string> labels;
    for (const auto& message : capture.messages()) {
        if (message.rfind("TIMING LOG: ", 0) == 0) {
            labels.push_back(message.substr(12, message.find(' ', 12) - 12));
        }
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"SERVICES.start.RecordingService",
                                                "SERVICES.stop.RecordingService"}));
}

}  // namespace drovanel
