#include "task_checks/checks_file.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/toml_document.hpp"
#include "test_support/failures.hpp"

namespace drovanel {
namespace checks_file_test_detail {

using ::testing::HasSubstr;

Check user_check(std::string name, std::string command) {
    return Check{.command = std::move(command), .name = std::move(name)};
}

Check kept(std::string name, std::string command, std::string error) {
    return Check{.command = std::move(command), .name = std::move(name), .config_error = std::move(error)};
}

enum class Failure { NONE, NOT_TOML, WRONG_KIND, INVALID_RECORD };

struct Case {
    const char* name;
    const char* text;
    std::vector<Check> checks;
    Failure failure = Failure::NONE;
    const char* error = "";  // a part of the whole file's error text
};

TEST(LoadChecks, EntriesBecomeChecksKeptChecksOrWholeFileFailures) {
    Check full = user_check("full", "make test");
    full.timeout_seconds = 300.0;
    full.trigger = CheckTrigger::MANUAL;
    full.description = "Runs the tests";
    full.is_forked = true;
    full.is_local_concurrency_allowed = true;
    full.is_enabled = false;
    full.is_visible = false;
    const Case cases[] = {
        {"empty text", "", {}},
        {"a string is the command", "simple = \"echo hi\"", {user_check("simple", "echo hi")}},
        {"every key of a table",
         "[full]\ncommand = \"make test\"\ntimeout = 300\ntrigger = \"MANUAL\"\ndescription = \"Runs the "
         "tests\"\n"
         "is_forked = true\nis_local_concurrency_allowed = true\nis_enabled = false\nis_visible = false\n"
         "name = \"full\"\nsource = \"user\"\nunknown = 1\n",
         {full}},
        {"file order, not key order",
         "b = \"x\"\na = \"y\"\n[c]\ncommand = \"z\"\n",
         {user_check("b", "x"), user_check("a", "y"), user_check("c", "z")}},
        {"a trigger in lower case is kept with its error and the defaults",
         "[t]\ncommand = \"make\"\ntrigger = \"manual\"\ntimeout = 5\n",
         {kept("t", "make", "Invalid check trigger (manual)")}},
        {"a source other than USER",
         "[s]\ncommand = \"make\"\nsource = \"SYSTEM\"\n",
         {kept("s", "make", "Invalid check source (SYSTEM), must be ommitted or set to USER")}},
        {"a name other than the key",
         "[k]\ncommand = \"make\"\nname = \"other\"\n",
         {kept("k", "make",
               "Check name in config (other) does not match key 'k' -- either omit or make them match")}},
        {"a table without command", "[n]\ntimeout = 5\n", {}, Failure::INVALID_RECORD, "command"},
        {"a command ending in &", "bg = \"serve &\"", {}, Failure::INVALID_RECORD, "command"},
        {"a key with a blank", "\"my check\" = \"make\"", {}, Failure::INVALID_RECORD, "name"},
        {"a number",
         "n = 5",
         {},
         Failure::WRONG_KIND,
         "Invalid check data (is a int, not a dict or str) for key 'n': 5"},
        {"an array",
         "a = [1, 2]",
         {},
         Failure::WRONG_KIND,
         "Invalid check data (is a list, not a dict or str) for key 'a': [1,2]"},
        {"a date is no command", "d = 1979-05-27", {}, Failure::WRONG_KIND, "(is a date, not a dict or str)"},
        {"not TOML", "x = = 1", {}, Failure::NOT_TOML, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<Check> checks;
        const std::exception_ptr failure = test::failure_of([&] { checks = load_checks(row.text); });
        switch (row.failure) {
            case Failure::NONE:
                EXPECT_EQ(failure, nullptr) << test::failure_text(failure);
                EXPECT_EQ(checks, row.checks);
                break;
            case Failure::NOT_TOML:
                EXPECT_NE(exception_cast<InvalidTomlError>(failure), nullptr) << test::failure_text(failure);
                break;
            case Failure::WRONG_KIND:
                EXPECT_NE(exception_cast<ExpectedCheckConfigParsingError>(failure), nullptr)
                    << test::failure_text(failure);
                break;
            case Failure::INVALID_RECORD:
                EXPECT_NE(exception_cast<ValidationError>(failure), nullptr) << test::failure_text(failure);
                break;
        }
        if (row.failure != Failure::NONE) EXPECT_THAT(test::failure_text(failure), HasSubstr(row.error));
    }
}

TEST(LoadChecks, AnInvalidTimeoutOrFieldTypeKeepsTheCheckWithTheRecordsOwnError) {
    for (const char* text :
         {"[t]\ncommand = \"make\"\ntimeout = 0\n", "[t]\ncommand = \"make\"\ntimeout = \"soon\"\n",
          "[t]\ncommand = \"make\"\nis_forked = \"yes\"\n"}) {
        SCOPED_TRACE(text);
        const std::vector<Check> checks = load_checks(text);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].command, "make");
        EXPECT_TRUE(checks[0].config_error.has_value());
        EXPECT_EQ(checks[0].timeout_seconds, DEFAULT_CHECK_TIMEOUT_SECONDS);
        EXPECT_FALSE(checks[0].is_forked);
    }
}

TEST(DefaultChecks, TheVerifierFollowsItsSettingAndFrequency) {
    struct Row {
        bool is_enabled;
        const char* frequency;
        std::vector<std::string> names;
        std::optional<CheckTrigger> verifier_trigger;
    };
    const Row rows[] = {
        {true, "auto", {"drovanel_system", "Verifier"}, CheckTrigger::AGENT_MESSAGE},
        {true, "manual", {"drovanel_system", "Verifier"}, CheckTrigger::MANUAL},
        {false, "auto", {"drovanel_system"}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frequency);
        const std::vector<Check> checks = get_default_checks(row.is_enabled, row.frequency);
        std::vector<std::string> names;
        for (const Check& check : checks) {
            names.push_back(check.name);
            EXPECT_NO_THROW(check.validate());
        }
        EXPECT_EQ(names, row.names);
        EXPECT_EQ(checks[0].command, std::nullopt);
        EXPECT_EQ(checks[0].trigger, CheckTrigger::FILE_CHANGE);
        EXPECT_EQ(checks[0].source, CheckSource::SYSTEM);
        if (row.verifier_trigger) {
            EXPECT_EQ(checks[1].trigger, *row.verifier_trigger);
            EXPECT_EQ(checks[1].source, CheckSource::USER);
            EXPECT_TRUE(checks[1].is_local_concurrency_allowed);
        }
    }
}

}  // namespace checks_file_test_detail
}  // namespace drovanel
