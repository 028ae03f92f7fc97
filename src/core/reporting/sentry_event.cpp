#include "core/reporting/sentry_event.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/http/http_client.hpp"
#include "core/models/json.hpp"
#include "core/models/time.hpp"
#include "core/utils/text.hpp"

namespace drovanel::reporting {
namespace event_detail {

constexpr std::string_view kSdkName = "drovanel.native";
constexpr std::string_view kSdkVersion = "0.1.0";

bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

[[noreturn]] void fail_dsn(std::string_view text, std::string_view reason) {
    throw ValueError(fmt::format("Invalid DSN {:?}: {}", http::redact_url_credentials(text), reason));
}

}  // namespace event_detail

Dsn Dsn::parse(std::string_view text) {
    Dsn dsn;
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) event_detail::fail_dsn(text, "no scheme");
    dsn.scheme = std::string(text.substr(0, separator));
    if (dsn.scheme != "http" && dsn.scheme != "https")
        event_detail::fail_dsn(text, "the scheme must be http or https");
    std::string_view rest = text.substr(separator + 3);
    const auto at = rest.find('@');
    const auto first_slash = rest.find('/');
    if (at == std::string_view::npos || (first_slash != std::string_view::npos && first_slash < at)) {
        event_detail::fail_dsn(text, "no public key");
    }
    std::string_view user = rest.substr(0, at);
    dsn.public_key = std::string(user.substr(0, user.find(':')));
    if (dsn.public_key.empty()) event_detail::fail_dsn(text, "no public key");
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) event_detail::fail_dsn(text, "no host or project");
    dsn.host = std::string(rest.substr(0, slash));
    std::string_view path = rest.substr(slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto last = path.rfind('/');
    dsn.project_id = std::string(path.substr(last + 1));
    dsn.path = std::string(path.substr(0, last));
    if (!event_detail::is_digits(dsn.project_id))
        event_detail::fail_dsn(text, "the project id must be a number");
    return dsn;
}

std::string Dsn::envelope_url() const {
    return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::auth_header() const {
    return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}/{}", public_key,
                       event_detail::kSdkName, event_detail::kSdkVersion);
}

Event make_event() {
    Event event = Event::object();
    event["event_id"] = generate_id();
    event["timestamp"] = format_iso8601(get_current_time());
    event["platform"] = "native";
    event["sdk"] = {{"name", event_detail::kSdkName}, {"version", event_detail::kSdkVersion}};
    return event;
}

void add_exception(Event& event, const ExceptionInfo& info, std::string_view mechanism_type,
                   bool is_handled) {
    json::Json value = {
        {"type", info.type},
        {"value", info.value},
        {"mechanism", {{"type", mechanism_type}, {"handled", is_handled}}},
    };
    event["exception"] = {{"values", json::Json::array({value})}};
}

Envelope Envelope::from_event(const Event& event, const std::vector<Attachment>& attachments) {
    Envelope envelope;
    envelope.headers = {{"event_id", event.value("event_id", "")},
                        {"sent_at", format_iso8601(get_current_time())}};
    std::string payload = json::to_text(event);
    const bool is_transaction = event.contains("type") && event["type"] == "transaction";
    envelope.items.push_back(
        {{{"type", is_transaction ? "transaction" : "event"}, {"length", payload.size()}},
         std::move(payload)});
    for (const auto& attachment : attachments) {
        envelope.items.push_back({{{"type", "attachment"},
                                   {"length", attachment.bytes.size()},
                                   {"filename", attachment.filename},
                                   {"content_type", attachment.content_type}},
                                  attachment.bytes});
    }
    return envelope;
}

std::string Envelope::serialize() const {
    std::string out = json::to_text(headers);
    out += '\n';
    for (const auto& item : items) {
        out += json::to_text(item.headers);
        out += '\n';
        out += item.payload;
        out += '\n';
    }
    return out;
}

}  // namespace drovanel::reporting
