#include "core/reporting/performance.hpp"

#include "core/log/log.hpp"
#include "core/reporting/sentry_client.hpp"

namespace drovanel::reporting {

void finish_performance_transaction(const PerformanceTransaction& transaction, Timestamp started_at,
                                    std::string_view status) noexcept {
    try {
        const std::shared_ptr<SentryClient> client = get_sentry_client();
        if (!client) return;
        Event event = make_event();
        const std::string event_id = event.value("event_id", "");
        event["type"] = "transaction";
        event["transaction"] = transaction.name;
        event["start_timestamp"] = format_iso8601(started_at);
        event["contexts"] = {{"trace",
                              {{"trace_id", transaction.trace_id},
                               {"span_id", event_id.substr(0, 16)},
                               {"op", transaction.operation},
                               {"status", std::string(status)}}}};
        event["spans"] = json::Json::array();
        client->capture_transaction(std::move(event));
    } catch (const std::exception& error) {
        // Measuring must never fail the work it measured.
        try {
            log::debug("Could not send the performance transaction {}: {}", transaction.name, error.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace drovanel::reporting
