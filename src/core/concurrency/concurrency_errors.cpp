#include "core/concurrency/concurrency_errors.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace drovanel {

namespace concurrency_errors_detail {

std::string ancestor_text(const std::exception_ptr& ancestor_exception) {
    std::string text = "An ancestor concurrency group failed.";
    if (ancestor_exception != nullptr) {
        text += " Ancestor exception: " + exception_text(ancestor_exception);
    }
    return text;
}

std::string group_text(const std::string& message, std::size_t count,
                       const std::exception_ptr& main_exception) {
    std::string text =
        fmt::format("{} ({} {})", message, count, count > 1 ? "sub-exceptions" : "sub-exception");
    if (main_exception != nullptr) {
        text += "\nMain exception: " + exception_text(main_exception);
    }
    return text;
}

// Copies, so that the count read beside it stays valid whatever the order of evaluation.
std::vector<std::exception_ptr> non_empty(const std::vector<std::exception_ptr>& exceptions) {
    if (exceptions.empty()) {
        throw std::invalid_argument("A ConcurrencyExceptionGroup needs at least one exception");
    }
    return exceptions;
}

}  // namespace concurrency_errors_detail

std::string_view to_string(ConcurrencyGroupState state) {
    switch (state) {
        case ConcurrencyGroupState::INSTANTIATED:
            return "instantiated";
        case ConcurrencyGroupState::ACTIVE:
            return "active";
        case ConcurrencyGroupState::EXITING:
            return "exiting";
        case ConcurrencyGroupState::EXITED:
            return "exited";
    }
    return "unknown";
}

AncestorConcurrentFailure::AncestorConcurrentFailure(std::exception_ptr ancestor_exception)
    : Error(concurrency_errors_detail::ancestor_text(ancestor_exception)),
      ancestor_exception_(std::move(ancestor_exception)) {}

ConcurrencyExceptionGroup::ConcurrencyExceptionGroup(std::string message,
                                                     std::vector<std::exception_ptr> exceptions,
                                                     std::exception_ptr main_exception,
                                                     std::exception_ptr cause)
    : ExceptionGroup(concurrency_errors_detail::group_text(message, exceptions.size(), main_exception),
                     concurrency_errors_detail::non_empty(exceptions)),
      group_message_(std::move(message)),
      main_exception_(std::move(main_exception)) {
    set_cause(std::move(cause));
}

bool is_termination_request(const std::exception_ptr& failure) {
    if (failure == nullptr) {
        return false;
    }
    if (exception_cast<TerminationRequest>(failure) != nullptr) {
        return true;
    }
    // A group that is not an ordinary error holds at least one termination request.
    return exception_cast<BaseExceptionGroup>(failure) != nullptr &&
           exception_cast<std::exception>(failure) == nullptr;
}

}  // namespace drovanel
