#pragma once

// The error-reporting client: takes reports (from the log sinks or directly), applies the
// reporting scope, and sends them in envelopes on its own transport thread after the before-send
// chain (whose last hook is the rate limiter). Nothing leaves the machine unless a DSN is
// configured and the user's configuration allows error reporting, asked afresh for every report.
//
// A report the ingest endpoint refuses as too large (413) is uploaded without its attachments
// and replaced by a small substitute report naming the attachments' sizes.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/background_worker.hpp"
#include "core/errors/reporting_hooks.hpp"
#include "core/reporting/rate_limiter.hpp"
#include "core/reporting/sentry_event.hpp"

namespace drovanel::reporting {

// The largest traceback attachment, in characters.
inline constexpr std::size_t MAX_SENTRY_ATTACHMENT_SIZE = 10485760;

// A hook sees each report before it is sent; absent drops it.
using BeforeSend = std::function<std::optional<Event>(Event, Hint&)>;

// Names the substitute report of one the ingest endpoint refused as too large.
class SentryEventRejected : public Error {
  public:
    using Error::Error;
};

struct SentryClientOptions {
    Dsn dsn;
    std::optional<std::string> environment;
    std::optional<std::string> release;
    // Runs in order on each report; the rate limiter comes last.
    std::vector<BeforeSend> before_send;
    // The user's consent to error reporting, asked for every report. Absent: never granted.
    std::function<bool()> is_error_reporting_enabled;
    std::size_t max_breadcrumbs = 100;
    std::size_t max_value_length = 10000;
    // Reports waiting for the transport beyond this are dropped.
    std::size_t max_queued_reports = 100;
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    // Logger names (shell-style patterns) whose records the sinks never turn into reports or
    // breadcrumbs: the client's own diagnostics.
    std::vector<std::string> ignored_loggers = {"core.reporting.sentry_client"};
};

class SentryClient {
  public:
    explicit SentryClient(SentryClientOptions options);
    ~SentryClient();
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    // Not closed.
    bool is_active() const;
    bool is_error_reporting_enabled() const;
    const SentryClientOptions& options() const { return options_; }

    // Applies the scope (unless `is_fresh_scope`: then no breadcrumbs, user, tags or scope
    // extras) and queues the report for the before-send chain and the transport. Returns the
    // report's id when queued.
    std::optional<std::string> capture_event(Event event, Hint hint, bool is_fresh_scope = false);

    // Keeps the newest `max_breadcrumbs`.
    void add_breadcrumb(json::Json breadcrumb);
    void set_user(json::Json user);
    // The user of the innermost reporting scope open on this thread, for reports captured there
    // until it closes (a request's user on a pooled thread); without one, as `set_user`.
    void set_user_for_current_scope(json::Json user);
    // Tags and named contexts go on every report captured from now on ("tags", "contexts").
    void set_tag(const std::string& key, std::string value);
    void set_context(const std::string& key, json::Json value);
    // The named context, or null.
    json::Json context(const std::string& key) const;

    // A reporting scope on this thread until the result is destroyed: its extras reach only
    // reports captured on this thread meanwhile.
    std::unique_ptr<ReportingScope> push_scope();

    // A performance transaction (an event of type "transaction"): sent as it is, without the
    // scope and past the before-send chain, whose hooks and rate limits are about errors.
    std::optional<std::string> capture_transaction(Event event);

    // A report of a failure of the reporting machinery itself, in a fresh scope, with the
    // mechanism "watchdog". See log_error_inside_sentry.
    std::optional<std::string> capture_internal_error(
        const ExceptionInfo& exception, std::string_view message,
        const std::map<std::string, json::Json>& extra,
        const std::optional<std::vector<std::string>>& additional_s3_uploads, bool is_substitute = false);

    // Waits for queued reports to be sent; true when none is left.
    bool flush(std::chrono::milliseconds timeout);
    // Flushes, then stops the transport.
    void close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    // Whether records of this logger are left alone by the sinks.
    bool is_ignored_logger(std::string_view logger_name) const;

  private:
    struct Queued {
        Event event;
        Hint hint;
        bool is_substitute = false;
        bool is_transaction = false;
    };
    std::optional<std::string> enqueue(Queued queued);
    void send(Queued queued);
    void on_too_large_event(const std::string& body, const Envelope& envelope);
    void apply_scope(Event& event) const;

    SentryClientOptions options_;
    mutable std::mutex mutex_;
    json::Json user_;
    json::Json tags_;
    json::Json contexts_;
    std::deque<json::Json> breadcrumbs_;
    std::size_t queued_ = 0;
    bool is_closed_ = false;
    BackgroundWorker transport_;
};

// "1.2.3rc4" -> "1.2.3-rc.4": release candidates read as semantic-version pre-releases.
std::string normalize_release(std::string_view release_id);

// Python-like text forms used in report extras: ['a', 'b'] and {'a': 1}.
std::string list_text(const std::vector<std::string>& items);
std::string size_map_text(const std::vector<std::pair<std::string, std::size_t>>& sizes);

// Reports a failure of the reporting machinery itself, bypassing the logger, in a fresh scope.
void log_error_inside_sentry(
    const ExceptionInfo& exception, std::string_view message,
    const std::map<std::string, json::Json>& extra = {},
    const std::optional<std::vector<std::string>>& additional_s3_uploads = std::nullopt);

// The process's client, once error reporting is set up.
std::shared_ptr<SentryClient> get_sentry_client();
void set_sentry_client(std::shared_ptr<SentryClient> client);

}  // namespace drovanel::reporting
