#include "core/reporting/sentry_setup.hpp"

#include <cstdlib>
#include <mutex>

#include "core/log/log.hpp"
#include "core/utils/text.hpp"

namespace drovanel::reporting {
namespace setup_detail {

struct SetupState {
    std::mutex mutex;
    std::shared_ptr<SentryEventHandler> handler;
    std::optional<log::SinkId> event_sink;
    std::optional<log::SinkId> breadcrumb_sink;
};

SetupState& setup_state() {
    static auto* state = new SetupState();  // never destroyed: reports may be made at exit
    return *state;
}

}  // namespace setup_detail

std::string get_traceback_with_vars(const std::optional<ExceptionInfo>& exception) {
    try {
        if (exception) return exception->traceback;
        return "Traceback (most recent call last):\n" + CapturedStack::capture().format();
    } catch (const std::exception& e) {
        return std::string("Failed to format the traceback: ") + e.what();
    }
}

ExtraInfo default_add_extra_info_hook(Event event, Hint hint) {
    hint.attachments.push_back({
        .filename = "traceback_with_variables.txt",
        .bytes = truncate_string(get_traceback_with_vars(hint.exc_info), MAX_SENTRY_ATTACHMENT_SIZE),
    });
    std::vector<std::string> names;
    for (const auto& attachment : hint.attachments) names.push_back(attachment.filename);
    if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = json::Json::object();
    event["extra"]["expected_attachments"] = list_text(names);
    return {std::move(event), std::move(hint), {}};
}

void setup_sentry(SentrySetup setup) {
    if (std::getenv("SENTRY_DSN") != nullptr) {
        throw Error(
            "Please `unset SENTRY_DSN` in your environment. Set the DSN via the server settings "
            "FRONTEND_SENTRY_DSN "
            "and BACKEND_SENTRY_DSN instead.");
    }
    auto& state = setup_detail::setup_state();
    std::lock_guard lock(state.mutex);
    if (get_sentry_client()) {
        log::debug("Sentry already initialized, skipping setup");
        return;
    }
    if (setup.dsn.empty()) {
        log::debug("No Sentry DSN configured, error reporting stays off");
        return;
    }
    SentryClientOptions options{
        .dsn = Dsn::parse(setup.dsn),
        .environment = setup.environment,
        .release = normalize_release(setup.release_id),
        .before_send = std::move(setup.before_send),
        .is_error_reporting_enabled = std::move(setup.is_error_reporting_enabled),
        .request_timeout = setup.request_timeout,
    };
    auto limiter = std::make_shared<SentryEventRateLimiter>(std::move(setup.rate_limiter));
    options.before_send.push_back(
        [limiter](Event event, Hint& hint) { return limiter->before_send(std::move(event), hint); });
    auto client = std::make_shared<SentryClient>(std::move(options));
    set_sentry_client(client);
    log::info("Sentry initialized");

    auto handler = std::make_shared<SentryEventHandler>(client,
                                                        setup.add_extra_info_hook
                                                            ? std::move(setup.add_extra_info_hook)
                                                            : AddExtraInfoHook(default_add_extra_info_hook),
                                                        setup.extra_info_timeout);
    register_sentry_event_handler(handler);
    state.handler = handler;
    state.event_sink = log::add_sink(handler, kLowPriorityLevel);
    state.breadcrumb_sink =
        log::add_sink(std::make_shared<SentryBreadcrumbHandler>(client, true), log::kInfo.no);
    if (setup.username) client->set_user({{"username", *setup.username}});
}

void reset_sentry_for_testing() {
    auto& state = setup_detail::setup_state();
    std::lock_guard lock(state.mutex);
    if (state.event_sink) log::remove_sink(*state.event_sink);
    if (state.breadcrumb_sink) log::remove_sink(*state.breadcrumb_sink);
    state.event_sink.reset();
    state.breadcrumb_sink.reset();
    register_sentry_event_handler(nullptr);
    if (state.handler) state.handler->close();
    state.handler.reset();
    if (auto client = get_sentry_client()) client->close(std::chrono::seconds(5));
    set_sentry_client(nullptr);
}

}  // namespace drovanel::reporting
