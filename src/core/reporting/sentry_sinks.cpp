#include "core/reporting/sentry_sinks.hpp"

#include <array>
#include <future>
#include <map>

#include "core/models/json.hpp"
#include "core/models/time.hpp"

namespace drovanel::reporting {
namespace sinks_detail {

// What a watchdog overrun is reported as.
class TimeoutError : public Error {
  public:
    using Error::Error;
};

struct OverrunListenerSlot {
    std::mutex mutex;
    ExtraInfoOverrunListener listener;
};

OverrunListenerSlot& overrun_listener_slot() {
    static auto* slot = new OverrunListenerSlot();  // never destroyed: reports may be made at exit
    return *slot;
}

json::Json value_json(const log::Value& value) {
    return std::visit(
        [](const auto& item) -> json::Json {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, std::shared_ptr<const log::FieldList>>) {
                return item ? context_fields_json(*item) : json::Json(nullptr);
            } else {
                return item;
            }
        },
        value);
}

bool is_termination(const ExceptionInfo& info) {
    static const std::string keyboard_interrupt = demangled_name(typeid(KeyboardInterrupt));
    static const std::string cancellation = demangled_name(typeid(Cancellation));
    return info.type == keyboard_interrupt || info.type == cancellation;
}

bool is_known_report_level(std::string_view level) {
    constexpr std::array<std::string_view, 6> kLevels = {"info",  "debug",   "error",
                                                         "fatal", "warning", "critical"};
    return std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end();
}

}  // namespace sinks_detail

void set_extra_info_overrun_listener(ExtraInfoOverrunListener listener) {
    auto& slot = sinks_detail::overrun_listener_slot();
    std::lock_guard lock(slot.mutex);
    slot.listener = std::move(listener);
}

json::Json context_fields_json(const log::FieldList& fields) {
    json::Json out = json::Json::object();
    for (const auto& field : fields) out[field.name] = sinks_detail::value_json(field.value);
    return out;
}

std::string logger_name_of(const log::Record& record) {
    std::string path = record.location.file ? record.location.file : "";
    if (const auto src = path.rfind("/src/"); src != std::string::npos) {
        path = path.substr(src + 5);
    } else if (path.starts_with("src/")) {
        path = path.substr(4);
    }
    if (const auto dot = path.rfind('.');
        dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        path.resize(dot);
    }
    std::replace(path.begin(), path.end(), '/', '.');
    return path;
}

std::string format_sentry_record(const log::Record& record) {
    return fmt::format("{}:{}:{} - {}", logger_name_of(record),
                       record.location.function ? record.location.function : "", record.location.line,
                       record.message);
}

std::string sentry_level_of(const log::Level& level) {
    static const std::map<int, std::string_view> kLevels = {
        {5, "debug"}, {10, "debug"},   {20, "info"},  {25, "info"},  {30, "warning"},
        {37, "info"}, {38, "warning"}, {39, "error"}, {40, "error"}, {50, "critical"},
    };
    if (const auto found = kLevels.find(level.no); found != kLevels.end()) return std::string(found->second);
    std::string name(level.name);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

SentryEventHandler::SentryEventHandler(std::shared_ptr<SentryClient> client,
                                       AddExtraInfoHook add_extra_info_hook,
                                       std::chrono::milliseconds extra_info_timeout)
    : client_(std::move(client)),
      add_extra_info_hook_(std::move(add_extra_info_hook)),
      extra_info_timeout_(extra_info_timeout),
      executor_(
          std::make_unique<BackgroundWorker>("sentry_callback", BackgroundWorker::default_thread_count())) {}

SentryEventHandler::~SentryEventHandler() = default;

void SentryEventHandler::write(const log::Record& record) {
    const std::string logger = logger_name_of(record);
    if (client_->is_ignored_logger(logger)) return;
    if (record.exception && sinks_detail::is_termination(*record.exception)) return;
    if (!client_->is_active()) return;
    // Without consent nothing leaves the machine: no report, no extra information, no uploads.
    if (!client_->is_error_reporting_enabled()) return;

    Event event = make_event();
    Hint hint;
    hint.log_record = record;
    if (record.exception) {
        add_exception(event, *record.exception, "logging", true);
        hint.exc_info = record.exception;
    }
    const std::string level = sentry_level_of(record.level);
    if (sinks_detail::is_known_report_level(level)) event["level"] = level;
    event["logger"] = logger;
    event["logentry"] = {{"message", record.message}, {"params", json::Json::array()}};
    event["extra"] = {{"extra", context_fields_json(record.extra)}};

    if (add_extra_info_hook_) {
        // The hook reads the traceback; its stacks are resolved here, outside the hook's budget.
        if (record.exception) static_cast<void>(record.exception->traceback.str());
        ExtraInfo extra = add_extra_with_watchdog(std::move(event), std::move(hint), extra_info_timeout_);
        event = std::move(extra.event);
        hint = std::move(extra.hint);
        schedule_callbacks(std::move(extra.callbacks));
    }
    client_->capture_event(std::move(event), std::move(hint));
}

ExtraInfo SentryEventHandler::add_extra_with_watchdog(Event event, Hint hint,
                                                      std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (add_extra_info_previously_timed_out_) {
            if (!event.contains("extra") || !event["extra"].is_object())
                event["extra"] = json::Json::object();
            event["extra"]["add_extra_info_previously_timed_out"] = true;
            return {std::move(event), std::move(hint), {}};
        }
    }
    auto worker = std::make_unique<BackgroundWorker>("sentry_extra", 1);
    auto promise = std::make_shared<std::promise<ExtraInfo>>();
    auto result = promise->get_future();
    worker->submit([promise, hook = add_extra_info_hook_, event, hint]() mutable {
        try {
            promise->set_value(hook(std::move(event), std::move(hint)));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (result.wait_for(timeout) == std::future_status::ready) {
        worker->join();
        return result.get();  // a failure of the hook itself goes to the caller
    }

    std::exception_ptr overrun;
    try {
        throw sinks_detail::TimeoutError(
            fmt::format("Adding extra information to a report took longer than {} ms", timeout.count()));
    } catch (...) {
        overrun = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        add_extra_info_previously_timed_out_ = true;
        abandoned_.push_back(std::move(worker));
    }
    // Told from the pool: analytics may log at a reported level, and this thread is inside the sink.
    std::vector<std::function<void()>> emit_event;
    {
        auto& slot = sinks_detail::overrun_listener_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.listener) emit_event.push_back([listener = slot.listener, overrun] { listener(overrun); });
    }
    {
        std::lock_guard lock(mutex_);
        if (executor_) {
            for (auto& job : emit_event) executor_->submit(std::move(job));
        }
    }
    return {std::move(event), std::move(hint), {}};
}

void SentryEventHandler::schedule_callbacks(std::vector<std::function<void()>> callbacks) {
    const std::size_t count = callbacks.size();
    if (!client_->is_error_reporting_enabled()) {
        log::debug("Sentry event handler dropped {} callbacks: error reporting is not enabled", count);
        return;
    }
    bool is_registered = false;
    {
        std::lock_guard lock(mutex_);
        if (executor_) {
            is_registered = true;
            for (auto& callback : callbacks) {
                executor_->submit([callback = std::move(callback)] {
                    try {
                        callback();
                    } catch (...) {
                        log_error_inside_sentry(describe_exception(std::current_exception()),
                                                "Sentry callback raised");
                    }
                });
            }
        }
    }
    if (is_registered) {
        log::info("Sentry event handler registered {} callbacks with an executor", count);
    } else {
        log::debug("Sentry event handler failed to register {} callbacks because no executor was found",
                   count);
    }
}

std::unique_ptr<ReportingScope> SentryEventHandler::push_scope() {
    return client_->push_scope();
}

void SentryEventHandler::close() {
    std::unique_ptr<BackgroundWorker> executor;
    {
        std::lock_guard lock(mutex_);
        executor = std::move(executor_);
    }
    if (!executor) return;
    executor->shutdown(false);
    const bool is_done = executor->wait_idle(std::chrono::seconds(5));
    std::lock_guard lock(mutex_);
    if (is_done) {
        executor->join();
    } else {
        abandoned_.push_back(std::move(executor));
    }
}

bool SentryEventHandler::has_add_extra_info_previously_timed_out() const {
    std::lock_guard lock(mutex_);
    return add_extra_info_previously_timed_out_;
}

SentryBreadcrumbHandler::SentryBreadcrumbHandler(std::shared_ptr<SentryClient> client,
                                                 bool is_stripping_extra)
    : client_(std::move(client)), is_stripping_extra_(is_stripping_extra) {}

void SentryBreadcrumbHandler::write(const log::Record& record) {
    const std::string logger = logger_name_of(record);
    if (client_->is_ignored_logger(logger)) return;
    client_->add_breadcrumb({
        {"type", "log"},
        {"level", sentry_level_of(record.level)},
        {"category", logger},
        {"message", format_sentry_record(record)},
        {"timestamp", format_iso8601(std::chrono::time_point_cast<std::chrono::microseconds>(record.time))},
        {"data", is_stripping_extra_ ? json::Json::object() : context_fields_json(record.extra)},
    });
}

}  // namespace drovanel::reporting
