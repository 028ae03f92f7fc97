#pragma once

#include "core/errors/errors.hpp"

namespace drovanel {

// A text carried another type's prefix. Deliberately not a TypeIDError: callers that accept ids of
// several kinds tell "wrong kind of id" apart from "not an id at all".
class TypeIDPrefixMismatchError : public Error {
  public:
    using Error::Error;
};

// A text or a tag is not in the TypeID format.
class TypeIDError : public Error {
  public:
    using Error::Error;
};

class TypeIDSuffixError : public TypeIDError {
  public:
    using TypeIDError::TypeIDError;
};

class TypeIDFormatError : public TypeIDError {
  public:
    using TypeIDError::TypeIDError;
};

class TypeIDPrefixError : public TypeIDError {
  public:
    using TypeIDError::TypeIDError;
};

}  // namespace drovanel
