#pragma once

// Performance transactions of the error-reporting client: how long one unit of work took and how
// it ended, sent as a "transaction" report when error reporting is set up and allowed. Without a
// client the body just runs.

#include <string>
#include <string_view>

#include "core/models/time.hpp"

namespace drovanel::reporting {

struct PerformanceTransaction {
    std::string name;       // "SQL Transaction"
    std::string operation;  // "db.sql.transaction"
    std::string trace_id;   // ties the transaction to the request it served
};

// Sends the finished transaction; never fails.
void finish_performance_transaction(const PerformanceTransaction& transaction, Timestamp started_at,
                                    std::string_view status) noexcept;

// Runs `body` inside the transaction; the body's exception passes unchanged and marks the
// transaction failed.
template <class Body>
void run_in_performance_transaction(const PerformanceTransaction& transaction, Body&& body) {
    const Timestamp started_at = get_current_time();
    try {
        body();
    } catch (...) {
        finish_performance_transaction(transaction, started_at, "internal_error");
        throw;
    }
    finish_performance_transaction(transaction, started_at, "ok");
}

}  // namespace drovanel::reporting
