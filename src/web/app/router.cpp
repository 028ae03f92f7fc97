#include "web/app/router.hpp"

#include <cctype>

#include "core/reporting/sentry_client.hpp"

namespace drovanel::web {

std::string to_lower_camel_case(std::string_view name) {
    std::string result;
    std::size_t index = 0;
    while (index < name.size() && name[index] == '_') result += name[index++];
    bool is_word_start = false;
    bool is_first_word = true;
    for (; index < name.size(); ++index) {
        const char c = name[index];
        if (c == '_') {
            is_word_start = true;
            continue;
        }
        if (is_word_start && !is_first_word) {
            result += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else {
            result += c;
        }
        is_word_start = false;
        is_first_word = false;
    }
    return result;
}

HttpResponse add_logging_context(const BoundCall& call, const std::function<HttpResponse()>& handler) {
    if (call.user_session == nullptr) return handler();
    return call.user_session->contextualize(handler);
}

namespace router_detail {

RequestReportingScope::RequestReportingScope() {
    if (auto client = reporting::get_sentry_client()) scope_ = client->push_scope();
}

RequestReportingScope::~RequestReportingScope() = default;

}  // namespace router_detail

}  // namespace drovanel::web
