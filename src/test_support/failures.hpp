#pragma once

#include <exception>
#include <utility>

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

}  // namespace drovanel::test
