#pragma once

// The shape of every scope whose exit can fail: run the body (handing it the scope object when it
// takes one), then the scope's exit with the body's failure or null. The exit decides what leaves:
// it may throw its own failure; when it returns, the body's failure is rethrown as it is.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace drovanel {

template <class Self, class Body, class Exit>
decltype(auto) run_scope(Self& self, Body&& body, Exit&& exit) {
    auto call_body = [&]() -> decltype(auto) {
        if constexpr (std::is_invocable_v<Body&, Self&>) {
            return body(self);
        } else {
            return body();
        }
    };
    using Result = std::remove_cvref_t<decltype(call_body())>;
    if constexpr (std::is_void_v<Result>) {
        try {
            call_body();
        } catch (...) {
            exit(std::current_exception());
            throw;
        }
        exit(nullptr);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(call_body());
        } catch (...) {
            exit(std::current_exception());
            throw;
        }
        exit(nullptr);
        return Result(std::move(*result));
    }
}

}  // namespace drovanel
