#include "core/errors/errors.hpp"

#include <gtest/gtest.h>

namespace drovanel {

TEST(Errors, OrdinaryHandlersCatchTelvoErrorButNotABareRuntimeException) {
    auto caught_as_std = [](auto&& thrower) {
        try {
            thrower();
        } catch (const std::exception&) {
            return true;
        } catch (const BaseException&) {
            return false;
        }
        return false;
    };
    EXPECT_TRUE(caught_as_std([] { throw ExpectedError("bad input"); }));
    EXPECT_FALSE(caught_as_std([] { throw TelvoRuntimeException("internal"); }));
}

TEST(Errors, LoggedMarkSurvivesRethrowThroughExceptionPtr) {
    std::exception_ptr eptr;
    try {
        throw TelvoError("boom");
    } catch (const BaseException& e) {
        e.mark_logged();
        eptr = std::current_exception();
    }
    try {
        std::rethrow_exception(eptr);
    } catch (const TelvoError& e) {
        EXPECT_TRUE(e.was_logged_by_log_exception());
        EXPECT_STREQ(e.what(), "boom");
    }
}

}  // namespace drovanel
