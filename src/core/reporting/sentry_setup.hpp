#pragma once

// Starting error reporting for the process: the client, the before-send chain ending with the
// rate limiter, and the two log sinks.
//
//   setup_sentry({.dsn = settings_dsn, .release_id = version,
//                 .is_error_reporting_enabled = [&] { return config().is_error_reporting_enabled; }});
//
// With no DSN configured nothing is started and nothing is ever sent.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/reporting/rate_limiter.hpp"
#include "core/reporting/sentry_client.hpp"
#include "core/reporting/sentry_sinks.hpp"

namespace drovanel::reporting {

struct SentrySetup {
    std::string dsn;
    std::optional<std::string> username;
    std::string release_id;
    // Run before the rate limiter, in order.
    std::vector<BeforeSend> before_send;
    // Absent: the default hook (the traceback as an attachment).
    AddExtraInfoHook add_extra_info_hook;
    std::optional<std::string> environment;
    // The user's consent to error reporting, asked for every report and upload.
    std::function<bool()> is_error_reporting_enabled;
    SentryEventRateLimiterOptions rate_limiter;
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
    // How long the extra-info hook may take before the report goes without it.
    std::chrono::milliseconds extra_info_timeout = std::chrono::seconds(1);
};

// Fails when SENTRY_DSN is set in the environment, and with ValueError for a DSN that is not one.
// A second call changes nothing.
void setup_sentry(SentrySetup setup);

// The traceback text of the exception (C++ frames carry no variables), else of the current stack.
std::string get_traceback_with_vars(const std::optional<ExceptionInfo>& exception = std::nullopt);

// Attaches "traceback_with_variables.txt" (the hint's exception, else the current stack) and names
// the attachments in the extra "expected_attachments".
ExtraInfo default_add_extra_info_hook(Event event, Hint hint);

// Closes the client and removes the sinks, so that a test can set up reporting again.
void reset_sentry_for_testing();

}  // namespace drovanel::reporting
