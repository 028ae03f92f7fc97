// The checks of a working copy, read from a real container.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "task_checks/checks_file.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {
namespace checks_file_itest_detail {

using ::testing::HasSubstr;

class LoadChecksFromEnvironment : public test::DockerEngineTest {};

std::vector<std::string> names_and_sources(const std::vector<Check>& checks) {
    std::vector<std::string> out;
    for (const Check& check : checks) {
        out.push_back(check.name + (check.source == CheckSource::SYSTEM ? "/system" : "/user") +
                      (check.command ? ":" + *check.command : ""));
    }
    return out;
}

TEST_F(LoadChecksFromEnvironment, TheFileOfTheWorkingCopyWithTheBuiltInsAndTheLoadingSuggestions) {
    test::TestDockerEnvironment environment;
    const std::string path = environment->get_workspace_path() + "/.drovanel/checks.toml";
    const std::string verifier =
        "Verifier/user:telvo-cli.sh check --project-path /code --use-internal-config "
        "--output-format suggestions";
    struct Row {
        const char* name;
        const char* file;  // null: no file
        bool is_verifier_enabled;
        std::vector<std::string> checks;
        const char* suggestion_title;  // empty: none
        const char* suggestion_text;
        const char* action_text;  // the link's text and address, or the content sent to the agent
        bool is_logged;
    };
    const Row rows[] = {
        {"no file, verifier on", nullptr, true, {"drovanel_system/system", verifier}, "", "", "", false},
        {"no file, verifier off",
         nullptr,
         false,
         {"drovanel_system/system"},
         "Define your own custom checks",
         "You can define your own custom checks in .drovanel/checks.toml\n\nLearn more here: "
         "https://drovanel.dev/docs/checks",
         "Learn https://drovanel.dev/docs/checks",
         false},
        {"blank file", " \n\t\n", true, {"drovanel_system/system", verifier}, "", "", "", false},
        {"user checks replace built-ins in their place",
         "lint = \"make lint\"\nVerifier = \"my-verify\"\ndrovanel_system = \"true\"\n",
         true,
         {"drovanel_system/user:true", "Verifier/user:my-verify", "lint/user:make lint"},
         "",
         "",
         "",
         false},
        {"not TOML",
         "x = = 1\n",
         true,
         {"drovanel_system/system", verifier},
         "Fix check configuration in .drovanel/checks.toml",
         "Failed to load checks from .drovanel/checks.toml because ",
         "Please fix the check configuration in .drovanel/checks.toml\n\nIt failed because:\n",
         false},
        {"an entry of the wrong kind",
         "n = 5\nok = \"true\"\n",
         false,
         {"drovanel_system/system"},
         "Fix check configuration in .drovanel/checks.toml",
         "because Invalid check data (is a int, not a dict or str) for key 'n': 5",
         "It failed because:\nInvalid check data",
         false},
        {"an entry no check can keep",
         "bg = \"serve &\"\n",
         false,
         {"drovanel_system/system"},
         "Fix check configuration in .drovanel/checks.toml",
         "must not end with '&'",
         "It failed because:\n",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        environment->run_process_to_completion(
            {"rm", "-rf", environment->get_workspace_path() + "/.drovanel"});
        if (row.file) environment->write_file(path, row.file);
        test::LogCapture capture;
        const LoadedChecks loaded =
            load_checks_from_environment(*environment, row.is_verifier_enabled, "auto");
        EXPECT_EQ(names_and_sources(loaded.checks), row.checks);
        if (*row.suggestion_title == '\0') {
            EXPECT_TRUE(loaded.suggestions.empty());
        } else {
            ASSERT_EQ(loaded.suggestions.size(), 1u);
            const Suggestion& suggestion = loaded.suggestions[0];
            EXPECT_EQ(suggestion.title, row.suggestion_title);
            EXPECT_THAT(suggestion.description, HasSubstr(row.suggestion_text));
            EXPECT_EQ(suggestion.confidence_score.value(), 1.0);
            ASSERT_EQ(suggestion.actions.size(), 1u);
            const std::string action_text = std::visit(
                [](const auto& action) {
                    if constexpr (requires { action.content; }) {
                        return action.content;
                    } else {
                        return action.link_text + " " + action.url;
                    }
                },
                suggestion.actions[0]);
            EXPECT_THAT(action_text, HasSubstr(row.action_text));
        }
        bool is_logged = false;
        for (const std::string& message : capture.messages())
            is_logged |= message.starts_with("Failed to parse checks.toml");
        EXPECT_EQ(is_logged, row.is_logged);
    }
}

}  // namespace checks_file_itest_detail
}  // namespace drovanel
