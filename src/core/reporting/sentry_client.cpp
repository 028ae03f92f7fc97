#include "core/reporting/sentry_client.hpp"

#include <algorithm>
#include <regex>

#include <fnmatch.h>

#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/reporting/s3_uploads.hpp"
#include "core/utils/text.hpp"

namespace drovanel::reporting {
namespace client_detail {

// The extras of one open reporting scope on this thread.
struct ScopeFrame {
    json::Json extra = json::Json::object();
    // The user this scope's reports name; null: the enclosing scope's, else the client's.
    json::Json user;
};

thread_local std::vector<ScopeFrame*> t_scopes;

class ThreadScope : public ReportingScope {
  public:
    ThreadScope() { t_scopes.push_back(&frame_); }
    ~ThreadScope() override { std::erase(t_scopes, &frame_); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    void set_extra(std::string_view key, std::vector<std::string> values) override {
        frame_.extra[std::string(key)] = std::move(values);
    }

  private:
    ScopeFrame frame_;
};

// Every text of a report that leaves: credentials in URLs redacted, long values cut.
void sanitize(json::Json& value, std::size_t max_length) {
    if (value.is_string()) {
        value =
            truncate_string(http::redact_url_credentials(value.get_ref<const std::string&>()), max_length);
    } else if (value.is_structured()) {
        for (auto& item : value) sanitize(item, max_length);
    }
}

struct ProcessClient {
    std::mutex mutex;
    std::shared_ptr<SentryClient> client;
};

ProcessClient& process_client() {
    static auto* state = new ProcessClient();  // never destroyed: reports may be made at exit
    return *state;
}

}  // namespace client_detail

SentryClient::SentryClient(SentryClientOptions options)
    : options_(std::move(options)),
      user_(json::Json::object()),
      tags_(json::Json::object()),
      contexts_(json::Json::object()),
      transport_("sentry_send", 1) {}

SentryClient::~SentryClient() {
    close(std::chrono::milliseconds(0));
}

bool SentryClient::is_active() const {
    std::lock_guard lock(mutex_);
    return !is_closed_;
}

bool SentryClient::is_error_reporting_enabled() const {
    try {
        return options_.is_error_reporting_enabled && options_.is_error_reporting_enabled();
    } catch (...) {
        return false;
    }
}

bool SentryClient::is_ignored_logger(std::string_view logger_name) const {
    const std::string name(logger_name);
    return std::any_of(
        options_.ignored_loggers.begin(), options_.ignored_loggers.end(),
        [&](const std::string& pattern) { return fnmatch(pattern.c_str(), name.c_str(), 0) == 0; });
}

void SentryClient::add_breadcrumb(json::Json breadcrumb) {
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(breadcrumb));
    while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void SentryClient::set_user(json::Json user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
}

void SentryClient::set_user_for_current_scope(json::Json user) {
    if (client_detail::t_scopes.empty()) {
        set_user(std::move(user));
        return;
    }
    client_detail::t_scopes.back()->user = std::move(user);
}

void SentryClient::set_tag(const std::string& key, std::string value) {
    std::lock_guard lock(mutex_);
    tags_[key] = std::move(value);
}

void SentryClient::set_context(const std::string& key, json::Json value) {
    std::lock_guard lock(mutex_);
    contexts_[key] = std::move(value);
}

json::Json SentryClient::context(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = contexts_.find(key);
    return found == contexts_.end() ? json::Json(nullptr) : *found;
}

std::unique_ptr<ReportingScope> SentryClient::push_scope() {
    return std::make_unique<client_detail::ThreadScope>();
}

void SentryClient::apply_scope(Event& event) const {
    if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = json::Json::object();
    const json::Json* scope_user = nullptr;
    for (const auto* frame : client_detail::t_scopes) {
        for (const auto& [key, value] : frame->extra.items()) event["extra"][key] = value;
        if (!frame->user.is_null()) scope_user = &frame->user;
    }
    std::lock_guard lock(mutex_);
    if (scope_user != nullptr) {
        event["user"] = *scope_user;
    } else if (!user_.empty()) {
        event["user"] = user_;
    }
    // What the report set itself wins over the scope's.
    for (const auto& [key, value] : tags_.items()) {
        if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = json::Json::object();
        if (!event["tags"].contains(key)) event["tags"][key] = value;
    }
    for (const auto& [key, value] : contexts_.items()) {
        if (!event.contains("contexts") || !event["contexts"].is_object())
            event["contexts"] = json::Json::object();
        if (!event["contexts"].contains(key)) event["contexts"][key] = value;
    }
    if (!breadcrumbs_.empty()) {
        event["breadcrumbs"] = {{"values", json::Json::array()}};
        for (const auto& crumb : breadcrumbs_) event["breadcrumbs"]["values"].push_back(crumb);
    }
}

std::optional<std::string> SentryClient::capture_event(Event event, Hint hint, bool is_fresh_scope) {
    if (!is_active() || !is_error_reporting_enabled()) return std::nullopt;
    if (!is_fresh_scope) apply_scope(event);
    return enqueue({std::move(event), std::move(hint), false});
}

std::optional<std::string> SentryClient::capture_transaction(Event event) {
    if (!is_active() || !is_error_reporting_enabled()) return std::nullopt;
    return enqueue({.event = std::move(event), .hint = {}, .is_transaction = true});
}

std::optional<std::string> SentryClient::capture_internal_error(
    const ExceptionInfo& exception, std::string_view message, const std::map<std::string, json::Json>& extra,
    const std::optional<std::vector<std::string>>& additional_s3_uploads, bool is_substitute) {
    if (!is_active() || !is_error_reporting_enabled()) return std::nullopt;
    Event event = make_event();
    add_exception(event, exception, "watchdog", true);
    event["level"] = "error";
    event["message"] = std::string(message);
    event["extra"] = json::Json::object();
    for (const auto& [key, value] : extra) event["extra"][key] = value;
    if (additional_s3_uploads) event["extra"]["uploaded_files_erred"] = list_text(*additional_s3_uploads);
    Hint hint;
    hint.exc_info = exception;
    return enqueue({std::move(event), std::move(hint), is_substitute});
}

std::optional<std::string> SentryClient::enqueue(Queued queued) {
    if (!queued.is_transaction && !queued.event.contains("level")) queued.event["level"] = "error";
    if (options_.release) queued.event["release"] = *options_.release;
    if (options_.environment) queued.event["environment"] = *options_.environment;
    std::string event_id = queued.event.value("event_id", "");
    {
        std::lock_guard lock(mutex_);
        if (is_closed_) return std::nullopt;
        if (queued_ >= options_.max_queued_reports) {
            log::debug("Report queue full, dropping report {}", event_id);
            return std::nullopt;
        }
        ++queued_;
    }
    auto job = [this, queued = std::move(queued)]() mutable {
        send(std::move(queued));
        std::lock_guard lock(mutex_);
        --queued_;
    };
    if (!transport_.submit(std::move(job))) {
        std::lock_guard lock(mutex_);
        --queued_;
        return std::nullopt;
    }
    return event_id;
}

void SentryClient::send(Queued queued) {
    std::optional<Event> event = std::move(queued.event);
    const std::vector<BeforeSend> no_hooks;
    for (const auto& hook : queued.is_transaction ? no_hooks : options_.before_send) {
        try {
            event = hook(std::move(*event), queued.hint);
        } catch (...) {
            const auto failure = std::current_exception();
            log_detail::emit(
                log::kError, {__FILE__, __func__, __LINE__},
                fmt::format("Failure when processing event in before_send hook: {}", exception_text(failure)),
                {}, describe_exception(failure));
            return;
        }
        if (!event) return;
    }
    client_detail::sanitize(*event, options_.max_value_length);
    std::vector<Attachment> attachments = std::move(queued.hint.attachments);
    for (auto& attachment : attachments) {
        if (attachment.content_type.starts_with("text/")) {
            attachment.bytes = http::redact_url_credentials(attachment.bytes);
        }
    }
    const Envelope envelope = Envelope::from_event(*event, attachments);
    const std::string body = envelope.serialize();
    http::Response response;
    try {
        response = http::send({
            .method = "POST",
            .url = options_.dsn.envelope_url(),
            .headers = {{"Content-Type", "application/x-sentry-envelope"},
                        {"X-Sentry-Auth", options_.dsn.auth_header()}},
            .body = body,
            .timeout = options_.request_timeout,
        });
    } catch (const std::exception& e) {
        log::error("Failed to send a report: {}", http::redact_url_credentials(e.what()));
        return;
    }
    if (response.status >= 200 && response.status <= 299) return;
    log::error("Unexpected status code: {} (body: {})", response.status,
               http::redact_url_credentials(response.body.substr(0, 1000)));
    // A substitute that is itself refused is dropped, so that refusals cannot chain.
    if (response.status == 413 && !queued.is_substitute) on_too_large_event(body, envelope);
}

void SentryClient::on_too_large_event(const std::string& body, const Envelope& envelope) {
    try {
        ExceptionInfo rejected;
        try {
            throw SentryEventRejected("request was too large to send to sentry");
        } catch (...) {
            rejected = describe_exception(std::current_exception());
        }
        Envelope stripped;
        stripped.headers = envelope.headers;
        std::vector<std::pair<std::string, std::size_t>> sizes;
        for (const auto& item : envelope.items) {
            if (item.headers.value("type", "") == "attachment") {
                sizes.emplace_back(item.headers.value("filename", ""), item.payload.size());
            } else {
                stripped.items.push_back(item);
            }
        }
        const std::string stripped_text = stripped.serialize();
        const auto url = upload_to_s3("stripped_envelope", ".txt", stripped_text);
        std::optional<std::vector<std::string>> uploads;
        if (url) uploads = std::vector<std::string>{*url};
        capture_internal_error(rejected, "request was too large to send to sentry",
                               {{"uncompressed_attachment_sizes", size_map_text(sizes)},
                                {"original_compressed_request_body_size", body.size()},
                                {"uncompressed_stripped_envelope_size", stripped_text.size()}},
                               uploads, true);
    } catch (...) {
        // Nothing of the fallback reaches the transport.
    }
}

bool SentryClient::flush(std::chrono::milliseconds timeout) {
    return transport_.wait_idle(timeout);
}

void SentryClient::close(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        if (is_closed_) return;
    }
    flush(timeout);
    {
        std::lock_guard lock(mutex_);
        is_closed_ = true;
    }
    transport_.shutdown(true);
    transport_.join();
}

std::string normalize_release(std::string_view release_id) {
    static const std::regex candidate(R"((\d+\.\d+\.\d+)rc(\d+))");
    return std::regex_replace(std::string(release_id), candidate, "$1-rc.$2");
}

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) out += ", ";
        out += quoted_literal(items[index]);
    }
    return out + "]";
}

std::string size_map_text(const std::vector<std::pair<std::string, std::size_t>>& sizes) {
    std::string out = "{";
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        if (index > 0) out += ", ";
        out += quoted_literal(sizes[index].first) + ": " + std::to_string(sizes[index].second);
    }
    return out + "}";
}

void log_error_inside_sentry(const ExceptionInfo& exception, std::string_view message,
                             const std::map<std::string, json::Json>& extra,
                             const std::optional<std::vector<std::string>>& additional_s3_uploads) {
    if (auto client = get_sentry_client()) {
        client->capture_internal_error(exception, message, extra, additional_s3_uploads);
    }
}

std::shared_ptr<SentryClient> get_sentry_client() {
    auto& state = client_detail::process_client();
    std::lock_guard lock(state.mutex);
    return state.client;
}

void set_sentry_client(std::shared_ptr<SentryClient> client) {
    auto& state = client_detail::process_client();
    std::lock_guard lock(state.mutex);
    state.client = std::move(client);
}

}  // namespace drovanel::reporting
