#pragma once

// The two logger sinks that feed the error-reporting client: records at level 37 and above
// become reports, records at INFO and above become breadcrumbs (the trail of recent log lines
// that the next report carries).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/background_worker.hpp"
#include "core/errors/reporting_hooks.hpp"
#include "core/log/log.hpp"
#include "core/reporting/sentry_client.hpp"

namespace drovanel::reporting {

// "{name}:{function}:{line} - {message}"
inline constexpr std::string_view SENTRY_LOG_FORMAT = "{name}:{function}:{line} - {message}";

// The dotted module path of the record's source file: "src/core/reporting/uploads.cpp" is
// "core.reporting.uploads".
std::string logger_name_of(const log::Record& record);
// The record as SENTRY_LOG_FORMAT shows it.
std::string format_sentry_record(const log::Record& record);
// The report level of a record's level: "info", "warning", "error"...; for a level outside the
// table, its name in lower case.
std::string sentry_level_of(const log::Level& level);

// What an extra-info hook gives back: the report, its hint and upload actions to run.
struct ExtraInfo {
    Event event;
    Hint hint;
    std::vector<std::function<void()>> callbacks;
};
using AddExtraInfoHook = std::function<ExtraInfo(Event, Hint)>;

// Told, on the handler's pool, when an extra-info hook overran its time (the exception says so).
// Analytics sits above reporting and installs itself here when it starts; null removes it.
using ExtraInfoOverrunListener = std::function<void(const std::exception_ptr& overrun)>;
void set_extra_info_overrun_listener(ExtraInfoOverrunListener listener);

class SentryEventHandler : public log::Sink, public ErrorReportEventHandler {
  public:
    SentryEventHandler(std::shared_ptr<SentryClient> client, AddExtraInfoHook add_extra_info_hook,
                       std::chrono::milliseconds extra_info_timeout = std::chrono::seconds(1));
    ~SentryEventHandler() override;

    void write(const log::Record& record) override;

    // Runs the hook under a watchdog. After one overrun no later report gets extra information.
    ExtraInfo add_extra_with_watchdog(Event event, Hint hint, std::chrono::milliseconds timeout);

    // Runs each action on the handler's pool, whether or not its report is sent. Dropped after
    // close(), and when the user has not consented to error reporting.
    void schedule_callbacks(std::vector<std::function<void()>> callbacks) override;
    std::unique_ptr<ReportingScope> push_scope() override;

    // Takes no new actions; waits up to 5 seconds in all for the submitted ones.
    void close();

    bool has_add_extra_info_previously_timed_out() const;

  private:
    const std::shared_ptr<SentryClient> client_;
    const AddExtraInfoHook add_extra_info_hook_;
    const std::chrono::milliseconds extra_info_timeout_;
    mutable std::mutex mutex_;
    bool add_extra_info_previously_timed_out_ = false;
    std::unique_ptr<BackgroundWorker> executor_;
    // Hook workers that overran: left to finish on their own, joined when the handler goes.
    std::vector<std::unique_ptr<BackgroundWorker>> abandoned_;
};

class SentryBreadcrumbHandler : public log::Sink {
  public:
    SentryBreadcrumbHandler(std::shared_ptr<SentryClient> client, bool is_stripping_extra);
    void write(const log::Record& record) override;

  private:
    const std::shared_ptr<SentryClient> client_;
    const bool is_stripping_extra_;
};

// The record's context fields as JSON.
json::Json context_fields_json(const log::FieldList& fields);

}  // namespace drovanel::reporting
