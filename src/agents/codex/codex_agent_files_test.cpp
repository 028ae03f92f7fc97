// The Codex agent's files in a local environment: its settings, the command of one run, and the
// session files it finds and repairs.

#include "agents/codex/codex_agent_files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/concurrency/concurrency_group.hpp"
#include "test_support/host_folder_environment.hpp"

namespace drovanel {
namespace codex_agent_files_test_detail {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(GetCodexCommand, ResumesOnlyAWellFormedSessionAndQuotesEveryValue) {
    struct Case {
        std::string name;
        std::optional<std::string> session_id;
        std::string expected;
    };
    const std::string exec =
        "codex exec --json --sandbox danger-full-access --dangerously-bypass-approvals-and-sandbox";
    const std::vector<Case> cases{
        {"no session", std::nullopt, exec + " < '/telvo_addons/state/user instructions.txt'"},
        {"a session", "01a27b9d-bf44-7680",
         exec + " resume 01a27b9d-bf44-7680 < '/telvo_addons/state/user instructions.txt'"},
        {"a command in the id", "x; touch /tmp/owned",
         exec + " < '/telvo_addons/state/user instructions.txt'"},
        {"a quote in the id", "a'b", exec + " < '/telvo_addons/state/user instructions.txt'"},
        {"an empty id", "", exec + " < '/telvo_addons/state/user instructions.txt'"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(
            get_codex_command("/telvo_addons/state/user instructions.txt", "the system prompt", c.session_id),
            ElementsAre("bash", "-c", c.expected))
            << c.name;
    }
}

class CodexFiles : public ::testing::Test {
  protected:
    CodexFiles() : environment_(test::make_host_folder_environment(group_)) {}

    std::string home_path(const std::string& relative) {
        return environment_->to_host_path(environment_->get_container_user_home_directory() + "/" + relative);
    }

    void write(const std::string& relative, const std::string& content) {
        const fs::path path = home_path(relative);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    std::string read(const std::string& relative) {
        std::ifstream in(home_path(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ConcurrencyGroup group_{"codex_files"};
    std::unique_ptr<LocalEnvironment> environment_;
};

TEST_F(CodexFiles, SettingsHoldTheKeyOrNullPrivatelyAndTrustTheWorkspace) {
    group_.run([&] {
        const char* previous = std::getenv("OPENAI_API_KEY");
        const std::optional<std::string> saved =
            previous ? std::optional<std::string>(previous) : std::nullopt;
        for (const std::optional<std::string>& key :
             {std::optional<std::string>("sk-test-1"), std::optional<std::string>()}) {
            if (key) {
                setenv("OPENAI_API_KEY", key->c_str(), 1);
            } else {
                unsetenv("OPENAI_API_KEY");
            }
            populate_codex_settings(*environment_);
            EXPECT_EQ(read(".codex/auth.json"),
                      key ? R"({"OPENAI_API_KEY":"sk-test-1"})" : R"({"OPENAI_API_KEY":null})");
            EXPECT_EQ(fs::status(home_path(".codex/auth.json")).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(read(".codex/config.toml"), "[projects.\"/code\"]\ntrust_level = \"trusted\"\n");
            // Nothing staged is left beside them.
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(home_path(".codex")))
                names.push_back(entry.path().filename());
            std::sort(names.begin(), names.end());
            EXPECT_THAT(names, ElementsAre("auth.json", "config.toml"));
        }
        if (saved) setenv("OPENAI_API_KEY", saved->c_str(), 1);
    });
}

TEST_F(CodexFiles, TheSessionFileIsTheNewestMatchOfAWellFormedId) {
    group_.run([&] {
        const std::string id = "01a27b9d-bf44";
        EXPECT_EQ(get_codex_session_file_path(*environment_, id), std::nullopt) << "no sessions folder";
        write(".codex/sessions/2026/12/14/rollout-1-" + id + ".jsonl", "{}\n");
        write(".codex/sessions/2026/12/15/rollout-2-" + id + ".jsonl", "{}\n");
        write(".codex/sessions/2026/12/15/rollout-3-other.jsonl", "{}\n");
        fs::last_write_time(home_path(".codex/sessions/2026/12/14/rollout-1-" + id + ".jsonl"),
                            fs::file_time_type::clock::now() - std::chrono::hours(24));
        const auto found = get_codex_session_file_path(*environment_, id);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(environment_->to_host_path(*found),
                  home_path(".codex/sessions/2026/12/15/rollout-2-" + id + ".jsonl"));
        for (const std::string& other : {"missing-id", "*", "01a27b9d*", "../other", ""}) {
            EXPECT_EQ(get_codex_session_file_path(*environment_, other), std::nullopt) << other;
        }
    });
}

TEST_F(CodexFiles, TheRepairDropsEveryLineOfAnUnfinishedCommandAndKeepsTheRest) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    };
    const std::string started =
        R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"sleep 9"}})";
    const std::string updated = R"({"type":"item.updated","item":{"id":"c1","type":"command_execution"}})";
    const std::string done_start = R"({"type":"item.started","item":{"id":"c2","type":"command_execution"}})";
    const std::string done_end = R"({"type":"item.completed","item":{"id":"c2","type":"command_execution"}})";
    const std::string message =
        R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"hi"}})";
    const std::string turn = R"({"type":"turn.started"})";
    const std::vector<Case> cases{
        {"started only", {turn, message, started, updated}, {turn, message}},
        {"a completed pair", {turn, done_start, done_end, message}, {turn, done_start, done_end, message}},
        {"lines that are not JSON stay in place",
         {"not json {", done_start, started, "", done_end, "tail"},
         {"not json {", done_start, "", done_end, "tail"}},
    };
    group_.run([&] {
        const std::string relative = ".codex/sessions/2026/12/15/rollout-s1.jsonl";
        for (const Case& c : cases) {
            std::string text;
            for (const std::string& line : c.lines) text += line + "\n";
            write(relative, text);
            cancel_pending_codex_tool_calls(*environment_, "s1");
            std::string expected;
            for (const std::string& line : c.expected) expected += line + "\n";
            EXPECT_EQ(read(relative), expected) << c.name;
        }
        // A session without a file changes nothing.
        write(relative, started + "\n");
        cancel_pending_codex_tool_calls(*environment_, "s2");
        EXPECT_EQ(read(relative), started + "\n");
    });
}

}  // namespace codex_agent_files_test_detail
}  // namespace drovanel
