#include "config/logging_setup.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors/errors.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace logging_setup_test_helpers {

// Takes the set-up's sinks down after each test and gives the process a plain console again.
class LoggingSetupTest : public ::testing::Test {
  protected:
    InstalledLogSinks install(const std::filesystem::path& log_file, std::string_view level,
                              const LoggerSetupOptions& options = {}) {
        const auto sinks = setup_loggers(log_file, level, options);
        installed_.push_back(sinks);
        return sinks;
    }
    // Removing the file sink closes its files and waits for its compressions.
    void tear_down_sinks() {
        for (const auto& sinks : installed_) {
            log::remove_sink(sinks.console);
            log::remove_sink(sinks.file);
        }
        if (!installed_.empty()) log::add_sink(std::make_shared<log::ConsoleSink>(), log::kDebug.no);
        installed_.clear();
        log::set_patcher(nullptr);
        log::set_default_fields({});
    }
    void TearDown() override { tear_down_sinks(); }

  private:
    std::vector<InstalledLogSinks> installed_;
};

}  // namespace logging_setup_test_helpers

using LoggingSetupTest = logging_setup_test_helpers::LoggingSetupTest;

TEST_F(LoggingSetupTest, RefusesALogFileNotEndingInJsonlAndAnUnknownLevel) {
    test::TempDir dir;
    struct Row {
        const char* name;
        std::string file;
        std::string level;
        std::string message;
    };
    const std::vector<Row> rows = {
        {".json", "server/logs.json", "DEBUG", "log file must end with .jsonl"},
        {"compressed name", "server/logs.jsonl.gz", "DEBUG", "log file must end with .jsonl"},
        {"no extension", "server/logs", "DEBUG", "log file must end with .jsonl"},
        {"unknown level", "server/logs.jsonl", "LOUD", "Level 'LOUD' does not exist"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            install(dir.path() / row.file, row.level);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

TEST_F(LoggingSetupTest, RecordsCarryTheirContextIntoTheServerAndTaskLogs) {
    namespace helpers = logging_setup_test_helpers;
    test::TempDir dir;
    DrovanelSettings settings;
    settings.LOG_PATH = (dir.path() / "logs").string();
    install(server_log_file_path(settings), "INFO", {.deployer_branch_slug = "feature-x"});

    const TaskID task_id;
    const RequestID request_id;
    log::trace("outside");
    {
        log::BindContext request{
            {"request_id", request_id.str()}, {"user_reference", "usr_1"}, {"route", "/api/v1/tasks"}};
        log::info("in a request");
    }
    {
        log::BindContext task{{"task_id", task_id.str()}, {"log_type", USER_FACING_LOG_TYPE}};
        log::info("in a task");
    }
    tear_down_sinks();

    const auto lines = test::read_lines(server_log_file_path(settings));
    ASSERT_EQ(lines.size(), 3u);
    struct Row {
        const char* name;
        std::string text_end;
    };
    const std::vector<Row> rows = {
        {"outside any request or task", " []: - outside\n"},
        {"in a request", fmt::format(" [{}]:/api/v1/tasks - in a request\n", request_id.str())},
        {"in a task", fmt::format(" [{}]: - in a task\n", log::format_task_id(task_id.str()))},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto parsed = nlohmann::ordered_json::parse(lines[i]);
        const auto text = parsed["text"].get<std::string>();
        EXPECT_TRUE(text.ends_with(rows[i].text_end)) << text;
        // Readers cut the level out between the first two "|".
        const auto first_bar = text.find('|');
        const auto second_bar = text.find('|', first_bar + 1);
        EXPECT_EQ(text.substr(first_bar + 1, 7), i == 0 ? "TRACE  " : "INFO   ");
        EXPECT_EQ(text.substr(second_bar + 2, log::kLocationWidth),
                  parsed["record"]["extra"]["full_location"].get<std::string>());

        const auto& extra = parsed["record"]["extra"];
        EXPECT_EQ(extra["program"], "drovanel");
        EXPECT_EQ(extra["deployer_branch_slug"], "feature-x");
        EXPECT_EQ(extra["full_location"].get<std::string>().size(), log::kLocationWidth);
    }

    const auto task_lines = test::read_lines(task_log_file_path(settings, task_id));
    ASSERT_EQ(task_lines.size(), 1u);
    EXPECT_EQ(task_lines[0], lines[2]);
    EXPECT_EQ(nlohmann::json::parse(task_lines[0])["record"]["extra"]["log_type"], "command_log");
}

TEST_F(LoggingSetupTest, RotatesIntoGzipFilesAndKeepsTheConfiguredCount) {
    struct Row {
        const char* name;
        bool is_rotation_enabled;
        std::size_t compressed_files;
    };
    const std::vector<Row> rows = {
        {"rotation on, two kept", true, 2},
        {"rotation off", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        const auto log_file = dir.path() / "server" / "logs.jsonl";
        install(log_file, "WARNING",
                {.is_rotation_enabled = row.is_rotation_enabled, .rotation_bytes = 1000, .retention = 2});
        for (int i = 0; i < 6; ++i) log::debug("{} {}", i, std::string(2000, 'x'));
        const auto count_files = [&](bool is_compressed) {
            std::size_t count = 0;
            for (const auto& entry : std::filesystem::directory_iterator(log_file.parent_path())) {
                const auto name = entry.path().filename().string();
                if (entry.path() != log_file && name.ends_with(".jsonl.gz") == is_compressed) ++count;
            }
            return count;
        };
        // Compressed in the background: the tear-down gives up what is still pending.
        EXPECT_TRUE(test::wait_until(
            [&] { return count_files(false) == 0 && count_files(true) == row.compressed_files; }));
        tear_down_sinks();

        EXPECT_EQ(count_files(true), row.compressed_files);
        EXPECT_TRUE(std::filesystem::exists(log_file));
    }
}

}  // namespace drovanel
