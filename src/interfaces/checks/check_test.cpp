#include "interfaces/checks/check.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/models/json.hpp"

namespace drovanel::check_test {

TEST(Check, OnlyNameAndCommandGetTheDefaults) {
    const auto check = model_load_json<Check>(R"({"name": "unit-tests", "command": "pytest -q"})");
    EXPECT_EQ(check.timeout_seconds, 600.0);
    EXPECT_EQ(check.failure_severity, 1.0);
    EXPECT_EQ(check.trigger, CheckTrigger::AGENT_MESSAGE);
    EXPECT_EQ(check.source, CheckSource::USER);
    EXPECT_TRUE(check.is_enabled);
    EXPECT_TRUE(check.is_visible);
    EXPECT_FALSE(check.is_forked);
    EXPECT_EQ(check.config_error, std::nullopt);
}

TEST(Check, Rules) {
    struct Row {
        const char* name;
        const char* fields;         // beside "name" unless they give it
        const char* failing_field;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {"null command (the system check)", R"("command": null)", ""},
        {"&& inside the command", R"("command": "make && make test")", ""},
        {"command ending in &", R"("command": "sleep 100 &")", "command"},
        {"empty command", R"("command": "")", "command"},
        {"two-line command", R"("command": "make\nmake test")", "command"},
        {"carriage return", R"("command": "make\r")", "command"},
        {"command missing", R"("description": "x")", "command"},
        {"name with a blank", R"("command": "ls", "name": "unit tests")", "name"},
        {"name with a slash", R"("command": "ls", "name": "a/b")", "name"},
        {"empty name", R"("command": "ls", "name": "")", "name"},
        {"name of letters, digits, _ and -", R"("command": "ls", "name": "Lint_2-fast")", ""},
        {"time-out of 0", R"("command": "ls", "timeout_seconds": 0)", "timeout_seconds"},
        {"negative time-out", R"("command": "ls", "timeout_seconds": -1)", "timeout_seconds"},
        {"small time-out", R"("command": "ls", "timeout_seconds": 0.5)", ""},
        {"severity above 1", R"("command": "ls", "failure_severity": 1.01)", "failure_severity"},
        {"severity below 0", R"("command": "ls", "failure_severity": -0.1)", "failure_severity"},
        {"severity 0", R"("command": "ls", "failure_severity": 0)", ""},
        {"unknown trigger", R"("command": "ls", "trigger": "ALWAYS")", "trigger"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string fields = row.fields;
        const std::string text = fields.find("\"name\"") == std::string::npos
                                     ? R"({"name": "check", )" + fields + "}"
                                     : "{" + fields + "}";
        try {
            (void)model_load_json<Check>(text);
            EXPECT_STREQ(row.failing_field, "");
        } catch (const ValidationError& error) {
            ASSERT_EQ(error.issues().size(), 1u) << error.what();
            EXPECT_EQ(error.issues().front().location, row.failing_field);
        }
    }
}

TEST(Check, EditedCopiesAreCheckedAgain) {
    const Check check = model_load_json<Check>(R"({"name": "lint", "command": "ruff ."})");
    EXPECT_THROW((void)with(check, &Check::command, std::optional<std::string>("ruff . &")), ValidationError);
}

}  // namespace drovanel::check_test
