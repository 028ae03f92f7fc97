// The main of every test program: Google Test's, with each test's console log held until the test
// is known to have failed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/held_console_log.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    drovanel::test::hold_console_log_per_test();
    return RUN_ALL_TESTS();
}
