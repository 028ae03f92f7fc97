#pragma once

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>

namespace drovanel {

// Root of every type the system throws. Carries an explicit cause ("raise X from Y") and the
// mark that log_exception sets so that one exception object is logged only once.
// Not a std::exception: ordinary errors add that base through `Error`.
class BaseException {
  public:
    explicit BaseException(std::exception_ptr cause = nullptr) : cause_(std::move(cause)) {}
    BaseException(const BaseException& other)
        : cause_(other.cause_), was_logged_(other.was_logged_.load(std::memory_order_relaxed)) {}
    BaseException& operator=(const BaseException&) = delete;
    virtual ~BaseException() = default;

    virtual const char* message() const noexcept = 0;
    const std::exception_ptr& cause() const noexcept { return cause_; }
    bool was_logged_by_log_exception() const noexcept { return was_logged_.load(std::memory_order_relaxed); }
    void mark_logged() const noexcept { was_logged_.store(true, std::memory_order_relaxed); }

  private:
    std::exception_ptr cause_;
    mutable std::atomic<bool> was_logged_{false};
};

// An ordinary error: caught by `catch (const std::exception&)`.
class Error : public virtual BaseException, public std::runtime_error {
  public:
    explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
        : BaseException(std::move(cause)), std::runtime_error(message) {}
    const char* message() const noexcept override { return what(); }
};

// Anything that can go wrong in our code, recoverable or not. A bare one is not an ordinary error.
class TelvoRuntimeException : public virtual BaseException {
  public:
    explicit TelvoRuntimeException(std::string message, std::exception_ptr cause = nullptr)
        : BaseException(std::move(cause)), message_(std::move(message)) {}
    const char* message() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// An error a caller can handle.
class TelvoError : public TelvoRuntimeException, public Error {
  public:
    explicit TelvoError(const std::string& message, std::exception_ptr cause = nullptr)
        : BaseException(cause), TelvoRuntimeException(message, cause), Error(message, cause) {}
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

}  // namespace drovanel
