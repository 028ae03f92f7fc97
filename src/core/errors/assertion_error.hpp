#pragma once

#include "core/errors/errors.hpp"

namespace drovanel {

// A condition the code relies on does not hold: a broken precondition or an answer of an outside
// program that makes no sense.
class AssertionError : public Error {
  public:
    using Error::Error;
};

}  // namespace drovanel
