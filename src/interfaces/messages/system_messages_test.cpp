#include "interfaces/messages/system_messages.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interfaces/messages/message_types.hpp"

namespace drovanel::system_messages_test {

LocalSyncNoticeOfPause pause(std::string source_tag, std::string reason) {
    LocalSyncNoticeOfPause notice;
    notice.source_tag = std::move(source_tag);
    notice.reason = std::move(reason);
    return notice;
}

LocalSyncNoticeOfWarning warning(std::string source_tag, std::string reason) {
    LocalSyncNoticeOfWarning notice;
    notice.source_tag = std::move(source_tag);
    notice.reason = std::move(reason);
    return notice;
}

TEST(SystemMessages, APausedUpdateWithoutAPauseNoticeIsRefusedEveryWay) {
    const auto expect_refused = [](const std::function<void()>& make) {
        try {
            make();
            ADD_FAILURE() << "accepted";
        } catch (const ValidationError& error) {
            ASSERT_EQ(error.issues().size(), 1u);
            EXPECT_EQ(error.issues()[0].message, "should not construct pause without pause issue");
        }
    };
    expect_refused([] { (void)LocalSyncUpdatePausedMessage::build({}, {warning("files", "slow")}); });
    expect_refused([] { (void)decode_message_json(R"({"object_type": "LocalSyncUpdatePausedMessage"})"); });
    const auto paused = LocalSyncUpdatePausedMessage::build({pause("branch_sync", "diverged")});
    expect_refused([&] {
        (void)with(paused, &LocalSyncUpdatePausedMessage::pause_notices,
                   std::vector<LocalSyncNoticeOfPause>{});
    });
}

TEST(SystemMessages, AllNoticesListPausesFirst) {
    const auto paused = LocalSyncUpdatePausedMessage::build(
        {pause("branch_sync", "diverged")}, {warning("files", "slow"), warning("heartbeat", "late")});
    std::vector<std::string> described;
    std::vector<int> priorities;
    for (const auto& notice : paused.all_notices()) {
        described.push_back(describe(notice));
        priorities.push_back(priority_for_ordering(notice));
    }
    EXPECT_EQ(described, (std::vector<std::string>{"LocalSyncNoticeOfPause from branch_sync: diverged",
                                                   "LocalSyncNoticeOfWarning from files: slow",
                                                   "LocalSyncNoticeOfWarning from heartbeat: late"}));
    EXPECT_EQ(priorities, (std::vector<int>{0, 1, 1}));

    LocalSyncUpdateCompletedMessage completed;
    completed.nonpause_notices = {warning("files", "slow")};
    ASSERT_EQ(completed.all_notices().size(), 1u);
    EXPECT_EQ(describe(completed.all_notices()[0]), "LocalSyncNoticeOfWarning from files: slow");
}

}  // namespace drovanel::system_messages_test
