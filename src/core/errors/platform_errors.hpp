#pragma once

// Kinds of failure that several layers raise and that callers catch by kind, whoever raised them
// (a missing path on the host or inside an environment). A kind is a mix-in, not a second
// std::exception: the class that raises it derives from one ordinary error and from the kind, so
// `catch (const std::exception&)` still sees exactly one base.
//
//   class FileNotFoundEnvironmentError : public EnvironmentFailure, public FileNotFoundError {...};
//   try { ... } catch (const FileNotFoundError& missing) { ... }

#include "core/errors/errors.hpp"

namespace drovanel {

// A path that was needed does not exist.
class FileNotFoundError : public virtual BaseException {
  public:
    ~FileNotFoundError() override = default;

  protected:
    FileNotFoundError() = default;
    FileNotFoundError(const FileNotFoundError&) = default;
};

// A folder was given where only a file will do.
class IsADirectoryError : public virtual BaseException {
  public:
    ~IsADirectoryError() override = default;

  protected:
    IsADirectoryError() = default;
    IsADirectoryError(const IsADirectoryError&) = default;
};

// An operation that this implementation does not offer.
class NotImplementedError : public Error {
  public:
    using Error::Error;
};

}  // namespace drovanel
