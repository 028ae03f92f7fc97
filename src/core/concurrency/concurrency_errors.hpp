#pragma once

// The states of a concurrency group and the failures groups throw.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"

namespace drovanel {

enum class ConcurrencyGroupState {
    INSTANTIATED,  // built, not yet entered
    ACTIVE,        // entered: strands and children may be started
    EXITING,       // the scope has ended; the exit steps run
    EXITED,        // final, whether or not the exit steps failed
};

// The lower-case text that messages print ("active").
std::string_view to_string(ConcurrencyGroupState state);

// Entered twice, or asked to start something while not active.
class InvalidConcurrencyGroupStateError : public Error {
  public:
    using Error::Error;
};

// A strand outlived the exit deadline.
class StrandTimedOutError : public Error {
  public:
    using Error::Error;
};

// A child entered but not exited when its parent's scope ended.
class ChildConcurrencyGroupDidNotExitError : public Error {
  public:
    using Error::Error;
};

// The group (or an ancestor) is shutting down.
class ConcurrentShutdownError : public Error {
  public:
    using Error::Error;
};

// An ancestor group has recorded a failure; `ancestor_exception` is that failure.
class AncestorConcurrentFailure : public Error {
  public:
    explicit AncestorConcurrentFailure(std::exception_ptr ancestor_exception);

    const std::exception_ptr& ancestor_exception() const { return ancestor_exception_; }

  private:
    std::exception_ptr ancestor_exception_;
};

// What leaves a concurrency group's scope: the failures found at its end, and the failure known to
// be the first cause (`main_exception`), if any. Its text is the message, the number of
// sub-exceptions in parentheses and, when known, the main exception's text on a line of its own.
class ConcurrencyExceptionGroup : public ExceptionGroup {
  public:
    // `exceptions` must not be empty.
    ConcurrencyExceptionGroup(std::string message, std::vector<std::exception_ptr> exceptions,
                              std::exception_ptr main_exception = nullptr,
                              std::exception_ptr cause = nullptr);

    // The message alone, without the count and the main exception.
    const std::string& group_message() const { return group_message_; }
    const std::exception_ptr& main_exception() const { return main_exception_; }

    // Exactly one failure, and it is an E.
    template <class E>
    bool only_exception_is_instance_of() const {
        return exceptions().size() == 1 && exception_cast<E>(exceptions().front()) != nullptr;
    }

  private:
    std::string group_message_;
    std::exception_ptr main_exception_;
};

// Interrupts, exits and cancellations, alone or in a group: they pass through groups unwrapped.
bool is_termination_request(const std::exception_ptr& failure);

}  // namespace drovanel
