#pragma once

// log_exception: the one way a caught exception is logged.
//
//   catch (const std::exception& e) {
//       log_exception(e, "Failed to start {}", name);                         // level ERROR
//   }
//   catch (...) {
//       log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY, "Giving up on {}", name);
//   }
//   log_exception(eptr, {.priority = ExceptionPriority::HIGH_PRIORITY,
//                        .sentry_extra_uploads = {{"request", body}}}, "Request failed");
//
// One record per exception object: a second call for the same object (also after a rethrow through
// std::exception_ptr) writes only an INFO line. The record carries the call-site stack in its message,
// the exception's own traceback, and the caller's source location. Format texts follow the logger
// (compile-time checked, literal without arguments; named arguments become context fields).
// Never throws.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"

namespace drovanel {

// The exception being logged: an exception_ptr, or the caught object itself.
class CaughtException {
  public:
    CaughtException(std::exception_ptr eptr);  // NOLINT: implicit on purpose
    template <class E>
    requires(std::is_base_of_v<BaseException, E> || std::is_base_of_v<std::exception, E>)
        CaughtException(const E& e)
        : type_(&typeid(e)) {  // NOLINT: implicit on purpose
        if constexpr (std::is_base_of_v<BaseException, E>) base_ = &e;
        if constexpr (std::is_base_of_v<std::exception, E>) standard_ = &e;
    }

    // Null for an exception outside our tree: it cannot carry the logged mark.
    const BaseException* base() const { return base_; }
    std::string text() const;
    ExceptionInfo describe() const;

  private:
    std::exception_ptr eptr_;
    const BaseException* base_ = nullptr;
    const std::exception* standard_ = nullptr;
    const std::type_info* type_ = nullptr;
};

struct ExceptionLogOptions {
    std::optional<ExceptionPriority> priority;  // absent: ERROR
    // Name -> text: each is uploaded beside the tracebacks and listed in the report.
    std::vector<std::pair<std::string, std::string>> sentry_extra_uploads;
};

namespace errors_detail {

void log_exception_filled(const CaughtException& exc, const ExceptionLogOptions& options,
                          std::string_view raw_message, std::string filled_message, log::FieldList fields,
                          const log::SourceLocation& location) noexcept;

template <class... Args>
void log_exception_formatted(const CaughtException& exc, const ExceptionLogOptions& options,
                             const log::SourceLocation& location, fmt::string_view format,
                             const Args&... args) noexcept {
    const std::string_view raw(format.data(), format.size());
    log::FieldList fields;
    std::string filled;
    try {
        filled = log_detail::format_with_fields(fields, format, args...);
    } catch (...) {
        filled = std::string(raw);
    }
    log_exception_filled(exc, options, raw, std::move(filled), std::move(fields), location);
}

void log_exception_literal(const CaughtException& exc, const ExceptionLogOptions& options,
                           const log::Message& message) noexcept;

}  // namespace errors_detail

template <class A, class... Args>
void log_exception(CaughtException exc,
                   log::FormatString<std::type_identity_t<A>, std::type_identity_t<Args>...> message,
                   A&& first, Args&&... rest) {
    errors_detail::log_exception_formatted(exc, {}, message.location, message.format, first, rest...);
}
inline void log_exception(CaughtException exc, log::Message message) {
    errors_detail::log_exception_literal(exc, {}, message);
}

template <class A, class... Args>
void log_exception(CaughtException exc, ExceptionPriority priority,
                   log::FormatString<std::type_identity_t<A>, std::type_identity_t<Args>...> message,
                   A&& first, Args&&... rest) {
    errors_detail::log_exception_formatted(exc, {.priority = priority}, message.location, message.format,
                                           first, rest...);
}
inline void log_exception(CaughtException exc, ExceptionPriority priority, log::Message message) {
    errors_detail::log_exception_literal(exc, {.priority = priority}, message);
}

template <class A, class... Args>
void log_exception(CaughtException exc, const ExceptionLogOptions& options,
                   log::FormatString<std::type_identity_t<A>, std::type_identity_t<Args>...> message,
                   A&& first, Args&&... rest) {
    errors_detail::log_exception_formatted(exc, options, message.location, message.format, first, rest...);
}
inline void log_exception(CaughtException exc, const ExceptionLogOptions& options, log::Message message) {
    errors_detail::log_exception_literal(exc, options, message);
}

}  // namespace drovanel
