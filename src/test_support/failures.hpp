#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/errors/errors.hpp"

namespace drovanel::test {

// The failure `body` throws (termination requests included), or null when it returns.
template <class Body>
std::exception_ptr failure_of(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// What a failure says, for an assertion's message.
inline std::string failure_text(const std::exception_ptr& failure) {
    return failure ? exception_text(failure) : "no failure";
}

}  // namespace drovanel::test
