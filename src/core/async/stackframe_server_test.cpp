#include "core/async/stackframe_server.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {

namespace stackframe_server_test_detail {

// Sets the port variable (absent: unsets it) and restores it afterwards.
class PortVariable {
  public:
    explicit PortVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv(name())) saved_ = old;
        if (value.has_value()) {
            setenv(name(), value->c_str(), 1);
        } else {
            unsetenv(name());
        }
    }
    ~PortVariable() {
        if (saved_.has_value()) {
            setenv(name(), saved_->c_str(), 1);
        } else {
            unsetenv(name());
        }
    }
    PortVariable(const PortVariable&) = delete;
    PortVariable& operator=(const PortVariable&) = delete;

  private:
    static const char* name() { return "ASYNC_STACKFRAME_SERVER_PORT"; }
    std::optional<std::string> saved_;
};

}  // namespace stackframe_server_test_detail

TEST(StackframeServerPorts, ComeFromTheVariableOrTheDefaultRange) {
    struct Row {
        std::string name;
        std::optional<std::string> value;
        std::optional<std::pair<int, int>> range;  // absent: the value is refused
    };
    const std::vector<Row> rows = {
        {"unset", std::nullopt, std::pair{60000, 61000}},
        {"one port", "60123", std::pair{60123, 60124}},
        {"any free port", "0", std::pair{0, 1}},
        {"blanks around", " 8123\n", std::pair{8123, 8124}},
        {"not an integer", "abc", std::nullopt},
        {"a fraction", "80.5", std::nullopt},
        {"empty", "", std::nullopt},
        {"out of range", "70000", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        stackframe_server_test_detail::PortVariable variable(row.value);
        if (row.range.has_value()) {
            const auto ports = stackframe_server_ports_from_environment();
            EXPECT_EQ(std::pair(ports.low, ports.high), *row.range);
        } else {
            EXPECT_THROW(stackframe_server_ports_from_environment(), ValueError);
        }
    }

    stackframe_server_test_detail::PortVariable variable(std::string("abc"));
    test::LogCapture capture;
    EXPECT_THROW(stackframe_server_ports_from_environment(), ValueError);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "ASYNC_STACKFRAME_SERVER_PORT is not an integer: abc");
    EXPECT_EQ(records[0].level.no, log::kError.no);
}

}  // namespace drovanel
