#include "config/logging_setup.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "config/version.hpp"
#include "core/concurrency/background_worker.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log_writer.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {
namespace logging_setup_detail {

// The compression of rotated server logs, on the process's one kind of pool: one thread at the lowest
// priority, jobs in order; what is queued still runs when the log file goes away (and gives up).
class PooledLogJobs final : public log::BackgroundJobs {
  public:
    ~PooledLogJobs() override { worker_.join(); }

    void post(std::function<void()> job) override {
        worker_.submit([job = std::move(job)] {
            log::lower_this_thread_priority();  // the thread serves these jobs alone
            try {
                job();
            } catch (const std::exception& failure) {
                // Not through the logger: the job works for it.
                fmt::print(stderr, "Log file job failed: {}\n", failure.what());
            }
        });
    }

  private:
    BackgroundWorker worker_{"log_compress", 1};
};

constexpr std::size_t kDevelopmentRetention = 100;
constexpr std::size_t kReleaseRetention = 10;

void set_field(log::Record& record, std::string_view name, log::Value value) {
    for (auto& field : record.extra) {
        if (field.name == name) {
            field.value = std::move(value);
            return;
        }
    }
    record.extra.emplace_back(std::string(name), std::move(value));
}

// The field's text, empty when absent or null.
std::string present_text(const log::Record& record, std::string_view name) {
    const auto* value = record.field(name);
    if (value == nullptr || std::holds_alternative<std::nullptr_t>(*value)) return {};
    return log::to_text(*value);
}

}  // namespace logging_setup_detail

void patch_log_record(log::Record& record) {
    logging_setup_detail::set_field(record, "full_location", log::fix_full_location(record));
    std::string context = " []";
    if (const auto task_id = logging_setup_detail::present_text(record, "task_id"); !task_id.empty()) {
        context = fmt::format(" [{}]", log::format_task_id(task_id));
    } else if (const auto request_id = logging_setup_detail::present_text(record, "request_id");
               !request_id.empty()) {
        context = fmt::format(" [{}]", request_id);
    }
    logging_setup_detail::set_field(record, "formatted_context", std::move(context));
}

InstalledLogSinks setup_loggers(const std::filesystem::path& log_file, std::string_view level,
                                const LoggerSetupOptions& options) {
    if (!log_file.string().ends_with(fmt::format(".{}", LOG_EXTENSION))) {
        throw ValueError("log file must end with .jsonl");
    }
    if (log_file.has_parent_path()) std::filesystem::create_directories(log_file.parent_path());

    // The extra levels first, so that DETAIL and the priorities resolve.
    log::ensure_core_log_levels_configured();
    const auto console_level = log::level_by_name(level);

    log::set_patcher(patch_log_record);
    log::set_default_fields({
        {"program", "drovanel"},
        {"deployer_branch_slug",
         options.deployer_branch_slug ? log::Value(*options.deployer_branch_slug) : log::Value(nullptr)},
        {"formatted_context", ""},
        {"route", ""},
    });

    InstalledLogSinks installed;
    log::remove_sink(log::kDefaultConsoleSinkId);
    installed.console = log::add_sink(std::make_shared<log::ConsoleSink>(stderr), console_level.no);

    std::optional<log::RotationOptions> rotation;
    if (options.is_rotation_enabled) {
        rotation = log::RotationOptions{
            .max_bytes = options.rotation_bytes,
            .retention = options.retention.value_or(is_dev_build() || is_running_within_a_test_tree()
                                                        ? logging_setup_detail::kDevelopmentRetention
                                                        : logging_setup_detail::kReleaseRetention),
        };
    }
    installed.file =
        log::add_sink(std::make_shared<log::LogWriter>(
                          log_file, rotation, std::make_unique<logging_setup_detail::PooledLogJobs>()),
                      log::kTrace.no);
    return installed;
}

InstalledLogSinks setup_default_test_logging() {
    return setup_loggers(TEST_LOG_PATH / "server" / fmt::format("logs.{}", LOG_EXTENSION), log::kTraceName,
                         {.deployer_branch_slug = "_testing"});
}

std::filesystem::path server_log_file_path(const DrovanelSettings& settings) {
    return std::filesystem::path(settings.LOG_PATH) / "server" / fmt::format("logs.{}", LOG_EXTENSION);
}

std::filesystem::path task_log_file_path(const DrovanelSettings& settings, const TaskID& task_id) {
    return log::task_log_file_path(std::filesystem::path(settings.LOG_PATH) / "tasks", task_id);
}

}  // namespace drovanel
