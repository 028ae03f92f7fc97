#pragma once

// The exception roots of the system.
//
//   BaseException                      root: captured stack, explicit cause, "already logged" mark
//   ├─ TelvoRuntimeException           anything that can go wrong in our code (not a std::exception)
//   │   └─ TelvoError  (+ Error)       an error a caller can handle
//   │       └─ ExpectedError           anticipated, user-caused: the caller must handle it
//   ├─ Error (+ std::runtime_error)    an ordinary error: `catch (const std::exception&)` sees it
//   │   ├─ ValueError, TypeError
//   │   └─ ExceptionGroup              several failures at once, held as std::exception_ptr
//   ├─ BaseExceptionGroup              a group that holds a termination request
//   └─ TerminationRequest              interrupt, exit, cancellation: never a std::exception
//
// Exceptions cross threads as std::exception_ptr; `exception_cast<E>(eptr)` tests their type.
// Rethrowing through an exception_ptr rethrows the same object, so the logged mark survives.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/errors/deferred_text.hpp"

namespace drovanel {

// One frame of a resolved stack.
struct StackFrame {
    std::string file;
    std::string function;
    int line = 0;
};

// The addresses of a call stack, taken cheaply; names and lines are resolved only when printed.
class CapturedStack {
  public:
    CapturedStack() = default;

    // The stack of the caller, without the frames of the capture itself and `skip` more.
    static CapturedStack capture(std::size_t skip = 0);

    bool is_empty() const { return !frames_ || frames_->empty(); }
    // Outermost call first.
    std::vector<StackFrame> resolve() const;
    // One `  File "f", line n, in function` line per frame, outermost first.
    std::string format() const;
    // The same, worked out when first read (an empty stack gives an empty text at once).
    DeferredText format_when_read() const;

    // How many stacks this process has resolved: lets a test show that a text nobody read cost none.
    static std::uint64_t resolution_count() noexcept;

  private:
    std::shared_ptr<const std::vector<const void*>> frames_;  // innermost first
};

// Root of every type the system throws. Carries the stack where it was made, an explicit cause
// ("raise X from Y") and the mark that log_exception sets so that one exception object is logged
// only once. Not a std::exception: ordinary errors add that base through `Error`.
//
// It is a virtual base, so only the most derived class's initialiser of it would count, and that
// is skipped by inherited constructors (`using Error::Error`) and by classes that name only their
// direct base. The constructors below therefore set the cause in their bodies, which always run.
class BaseException {
  public:
    BaseException();
    explicit BaseException(std::exception_ptr cause);
    BaseException(const BaseException& other)
        : cause_(other.cause_),
          stack_(other.stack_),
          was_logged_(other.was_logged_.load(std::memory_order_relaxed)) {}
    BaseException& operator=(const BaseException&) = delete;
    virtual ~BaseException() = default;

    virtual const char* message() const noexcept = 0;
    const std::exception_ptr& cause() const noexcept { return cause_; }
    const CapturedStack& stack() const noexcept { return stack_; }
    bool was_logged_by_log_exception() const noexcept { return was_logged_.load(std::memory_order_relaxed); }
    void mark_logged() const noexcept { was_logged_.store(true, std::memory_order_relaxed); }

  protected:
    void set_cause(std::exception_ptr cause) noexcept {
        if (cause) cause_ = std::move(cause);
    }

  private:
    std::exception_ptr cause_;
    CapturedStack stack_;
    mutable std::atomic<bool> was_logged_{false};
};

// An ordinary error: caught by `catch (const std::exception&)`.
class Error : public virtual BaseException, public std::runtime_error {
  public:
    explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message) {
        set_cause(std::move(cause));
    }
    const char* message() const noexcept override { return what(); }
};

// Anything that can go wrong in our code, recoverable or not. A bare one is not an ordinary error.
class TelvoRuntimeException : public virtual BaseException {
  public:
    explicit TelvoRuntimeException(std::string message, std::exception_ptr cause = nullptr)
        : message_(std::move(message)) {
        set_cause(std::move(cause));
    }
    const char* message() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// An error a caller can handle.
class TelvoError : public TelvoRuntimeException, public Error {
  public:
    explicit TelvoError(const std::string& message, std::exception_ptr cause = nullptr)
        : TelvoRuntimeException(message, cause), Error(message, cause) {}
    const char* message() const noexcept override { return what(); }
};

// An error the caller must handle: user-caused or anticipated.
class ExpectedError : public TelvoError {
  public:
    using TelvoError::TelvoError;
};

class ValueError : public Error {
  public:
    using Error::Error;
};

class TypeError : public Error {
  public:
    using Error::Error;
};

// Interrupt, exit and cancellation requests. Not std::exceptions, so that an ordinary
// `catch (const std::exception&)` never swallows them on their way out.
class TerminationRequest : public virtual BaseException {
  public:
    explicit TerminationRequest(std::string message = {}, std::exception_ptr cause = nullptr)
        : message_(std::move(message)) {
        set_cause(std::move(cause));
    }
    const char* message() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// The user interrupted the program (SIGINT).
class KeyboardInterrupt : public TerminationRequest {
  public:
    using TerminationRequest::TerminationRequest;
};

// The program is asked to exit with a code.
class SystemExit : public TerminationRequest {
  public:
    explicit SystemExit(int exit_code, std::exception_ptr cause = nullptr)
        : TerminationRequest(std::to_string(exit_code), std::move(cause)), exit_code_(exit_code) {}
    int exit_code() const noexcept { return exit_code_; }

  private:
    int exit_code_;
};

// A unit of work was cancelled; the text says who asked and why.
class Cancellation : public TerminationRequest {
  public:
    using TerminationRequest::TerminationRequest;
};

// Several failures at once, one of which at least is not an ordinary error.
class BaseExceptionGroup : public virtual BaseException {
  public:
    BaseExceptionGroup(std::string message, std::vector<std::exception_ptr> exceptions)
        : message_(std::move(message)), exceptions_(std::move(exceptions)) {}
    const char* message() const noexcept override { return message_.c_str(); }
    const std::vector<std::exception_ptr>& exceptions() const noexcept { return exceptions_; }

  private:
    std::string message_;
    std::vector<std::exception_ptr> exceptions_;
};

// Several ordinary failures at once.
class ExceptionGroup : public BaseExceptionGroup, public Error {
  public:
    ExceptionGroup(const std::string& message, std::vector<std::exception_ptr> exceptions)
        : BaseExceptionGroup(message, std::move(exceptions)), Error(message) {}
    const char* message() const noexcept override { return what(); }
};

// The group type for these members: ExceptionGroup when every member is a std::exception.
std::exception_ptr make_exception_group(std::string message, std::vector<std::exception_ptr> exceptions);

// The exception held by `eptr` as an E, or null. The pointer lives as long as `eptr` does.
template <class E>
const E* exception_cast(const std::exception_ptr& eptr) noexcept {
    if (!eptr) return nullptr;
    try {
        std::rethrow_exception(eptr);
    } catch (const E& e) {
        return &e;
    } catch (...) {
        return nullptr;
    }
}

// The priorities of a caught exception; also log levels 37, 38 and 39, all reported.
enum class ExceptionPriority { LOW_PRIORITY = 37, MEDIUM_PRIORITY = 38, HIGH_PRIORITY = 39 };

inline constexpr int kLowPriorityLevel = 37;
inline constexpr int kMediumPriorityLevel = 38;
inline constexpr int kHighPriorityLevel = 39;

std::string_view to_string(ExceptionPriority priority);

// Invitation to the product's community chat, offered as the "Report" link of a suggestion.
// Placeholder until the release sets the real invitation.
inline constexpr std::string_view kDiscordUrl = "https://community.drovanel.invalid/invite";

// What log records and serialised forms show of an exception.
struct ExceptionInfo {
    std::string type;   // "drovanel::ExpectedError"
    std::string value;  // its text
    // Causes first, then its own stack and a last line "type: text"; its stacks are resolved when
    // it is first read.
    DeferredText traceback;
};

// The readable name of a type ("drovanel::TelvoError").
std::string demangled_name(const std::type_info& type);
// The dynamic type of the exception `eptr` holds.
const std::type_info* exception_type(const std::exception_ptr& eptr) noexcept;
std::string exception_type_name(const std::exception_ptr& eptr);
// The exception's text: BaseException::message, std::exception::what, or empty.
std::string exception_text(const std::exception_ptr& eptr);
const CapturedStack* exception_stack(const std::exception_ptr& eptr) noexcept;
// Python-style traceback text: the causes first, then the exception's own stack and its last line.
std::string format_exception(const std::exception_ptr& eptr);
ExceptionInfo describe_exception(const std::exception_ptr& eptr);
// The same for an exception object in hand; `base` and `standard` are its two possible roots (either
// may be null) and `type` its dynamic type.
ExceptionInfo describe_exception(const BaseException* base, const std::exception* standard,
                                 const std::type_info& type);

}  // namespace drovanel
