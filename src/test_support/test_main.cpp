// The main of every test program: Google Test's, with each test's console log held until the test
// is known to have failed, and one folder for what its death tests' children leave behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/held_console_log.hpp"
#include "test_support/temp_dir.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    const drovanel::test::DeathTestChildrensFolder childrens_folder(
        !GTEST_FLAG_GET(internal_run_death_test).empty());
    drovanel::test::hold_console_log_per_test();
    return RUN_ALL_TESTS();
}
