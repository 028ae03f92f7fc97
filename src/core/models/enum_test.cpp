#include "core/models/enum.hpp"

#include <gtest/gtest.h>

namespace drovanel::enum_test {

enum class SyncStatus { ACTIVE_SYNCING, PAUSED };
BOOST_DESCRIBE_ENUM(SyncStatus, ACTIVE_SYNCING, PAUSED)

TEST(Enum, MembersReadAndWriteAsTheirUpperCaseNames) {
    static_assert(enum_text(SyncStatus::ACTIVE_SYNCING) == "ACTIVE_SYNCING");
    EXPECT_EQ(parse_enum<SyncStatus>("PAUSED"), SyncStatus::PAUSED);
    EXPECT_EQ(parse_enum<SyncStatus>("paused"), std::nullopt);
    EXPECT_EQ(enum_text(static_cast<SyncStatus>(7)), "");
}

}  // namespace drovanel::enum_test
