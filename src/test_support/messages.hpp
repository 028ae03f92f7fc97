#pragma once

// Shared by the message tests: what a message refuses and how it stores an error.

#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::test {

// The refusal's text, or "decoded" when `input` decodes.
template <class Union = MessageTypes>
std::string decode_failure(const json::Json& input) {
    try {
        (void)decode_message<Union>(input);
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "decoded";
}

// An error as a message stores it.
inline json::Json stored_error(std::string_view message) {
    return model_dump(
        SerializedException::build(std::make_exception_ptr(ExpectedError(std::string(message)))));
}

}  // namespace drovanel::test
