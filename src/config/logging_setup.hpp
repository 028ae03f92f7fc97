#pragma once

// The server's logging: the console on standard error, the JSON-lines server log
// `<LOG_PATH>/server/logs.jsonl` (rotated at 0.1 GB into gzip files) and one JSON-lines log per task in
// `<LOG_PATH>/tasks/`, all with the same record patcher and default context fields.
//
//   const auto settings = DrovanelSettings::load();
//   setup_loggers(server_log_file_path(settings), settings.LOG_LEVEL);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/ids/object_ids.hpp"
#include "core/log/log.hpp"
#include "core/log/rotating_file.hpp"

namespace drovanel {

inline constexpr std::string_view LOG_EXTENSION = "jsonl";
using log::COMPRESSED_LOG_EXTENSION;

// Values of the context field `log_type`.
inline constexpr std::string_view USER_FACING_LOG_TYPE = "command_log";  // shown in the task's log pane
inline constexpr std::string_view MESSAGE_LOG_TYPE = "message_log";      // published task messages

struct LoggerSetupOptions {
    std::optional<std::string> deployer_branch_slug;
    bool is_rotation_enabled = true;
    std::uint64_t rotation_bytes = log::kDefaultRotationBytes;
    // Rotated files kept; absent: 100 in a development build or under the test runner, else 10.
    std::optional<std::size_t> retention;
};

// The sinks one call added, for callers that take them down again.
struct InstalledLogSinks {
    log::SinkId console = 0;
    log::SinkId file = 0;
};

// Installs the record patcher and default fields, replaces the built-in console sink by one at
// `level` (a level name such as "DEBUG" or "DETAIL"), and adds the JSON-lines file sink on `log_file`
// for every level. Fails with ValueError "log file must end with .jsonl" for any other name, and for
// an unknown level. A second call adds sinks beside the first ones.
InstalledLogSinks setup_loggers(const std::filesystem::path& log_file, std::string_view level,
                                const LoggerSetupOptions& options = {});

// `setup_loggers` on the server log under TEST_LOG_PATH, at TRACE, for the deployer branch "_testing".
InstalledLogSinks setup_default_test_logging();

// Sets `full_location` and `formatted_context` (" [<short task id>]", else " [<request id>]", else
// " []") before any sink sees the record.
void patch_log_record(log::Record& record);

// `<LOG_PATH>/server/logs.jsonl` and `<LOG_PATH>/tasks/<task id>.json`.
std::filesystem::path server_log_file_path(const DrovanelSettings& settings);
std::filesystem::path task_log_file_path(const DrovanelSettings& settings, const TaskID& task_id);

}  // namespace drovanel
