#pragma once

// Failures of work in Modal sandboxes: a family of its own, apart from the environment failures.

#include "core/errors/errors.hpp"

namespace drovanel {

class ModalExecutorError : public Error {
  public:
    using Error::Error;
};

// Worth another attempt.
class ModalExecutorTransientError : public ModalExecutorError {
  public:
    using ModalExecutorError::ModalExecutorError;
};

// The service timed out creating a sandbox or its tunnels.
class ModalExecutorTimeoutError : public ModalExecutorTransientError {
  public:
    using ModalExecutorTransientError::ModalExecutorTransientError;
};

// The process of a command could not be told apart from others in the sandbox.
class ModalProcessPidError : public ModalExecutorError {
  public:
    using ModalExecutorError::ModalExecutorError;
};

// The operation needs a live sandbox and the sandbox is not alive.
class ModalExecutionInvalidError : public ModalExecutorError {
  public:
    using ModalExecutorError::ModalExecutorError;
};

}  // namespace drovanel
