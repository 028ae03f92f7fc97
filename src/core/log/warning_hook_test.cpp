#include "core/errors/warning_hook.hpp"

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {

// Code below the logger warns through the hook: in a program that has the logger, such a warning
// is a record like any other, placed where it was written.
TEST(WarningHook, LowerLayerWarningIsARecordAtItsCallersPlace) {
    test::LogCapture capture;
    const int line = __LINE__ + 1;
    warning_hook::warning("Could not remove {the folder}");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level.no, log::kWarning.no);
    EXPECT_EQ(records[0].message, "Could not remove {the folder}");
    EXPECT_STREQ(records[0].location.file, __FILE__);
    EXPECT_EQ(records[0].location.line, line);
}

}  // namespace drovanel
