#include "providers/common/tool_readiness.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/host_folder_environment.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel::tool_readiness_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kWritten = "All tool readiness blockers cleared, tools are now ready";

// How often the marker was written while `logs` recorded.
long writes(const test::LogCapture& logs) {
    const auto messages = logs.messages();
    return std::count(messages.begin(), messages.end(), kWritten);
}

TEST(ToolReadiness, TheMarkerAppearsOnceNothingIsPending) {
    using B = ToolReadinessBlocker;
    enum class Step { ADD_REPO, ADD_BOTH, CLEAR_REPO, CLEAR_BUILD, MARK_READY };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        // Marker writes after each step.
        std::vector<long> writes_after;
        bool is_ready_at_end;
    };
    const Row rows[] = {
        {"the only blocker cleared", {Step::ADD_REPO, Step::CLEAR_REPO}, {0, 1}, true},
        {"a blocker never added, none pending", {Step::CLEAR_REPO}, {1}, true},
        {"one of two cleared", {Step::ADD_BOTH, Step::CLEAR_REPO}, {0, 0}, false},
        {"both cleared", {Step::ADD_BOTH, Step::CLEAR_BUILD, Step::CLEAR_REPO}, {0, 0, 1}, true},
        {"marked ready with blockers pending", {Step::ADD_REPO, Step::MARK_READY}, {0, 1}, true},
        {"marked ready when already ready",
         {Step::CLEAR_REPO, Step::MARK_READY, Step::MARK_READY},
         {1, 1, 1},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConcurrencyGroup group("set_up");
        const auto environment = test::make_host_folder_environment(group);
        ToolReadinessManager manager(*environment);
        test::LogCapture logs;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            switch (row.steps[i]) {
                case Step::ADD_REPO:
                    manager.add_blockers({B::REPO_SYNCED});
                    break;
                case Step::ADD_BOTH:
                    manager.add_blockers({B::REPO_SYNCED, B::BUILD_VERIFIED});
                    break;
                case Step::CLEAR_REPO:
                    manager.clear_blocker(B::REPO_SYNCED);
                    break;
                case Step::CLEAR_BUILD:
                    manager.clear_blocker(B::BUILD_VERIFIED);
                    break;
                case Step::MARK_READY:
                    manager.mark_ready();
                    break;
            }
            EXPECT_EQ(writes(logs), row.writes_after[i]) << "after step " << i;
        }
        EXPECT_EQ(manager.is_ready(), row.is_ready_at_end);
        EXPECT_EQ(std::filesystem::exists(environment->get_sandbox_path() / "telvo_addons" / ".tools_ready"),
                  row.is_ready_at_end);
    }
}

TEST(ToolReadiness, BlockersAreLoggedByValueAndDescription) {
    ConcurrencyGroup group("set_up");
    const auto environment = test::make_host_folder_environment(group);
    ToolReadinessManager manager(*environment, TaskID());
    test::LogCapture logs;
    manager.add_blockers({ToolReadinessBlocker::REPO_SYNCED, ToolReadinessBlocker::BUILD_VERIFIED});
    EXPECT_THAT(manager.get_pending_blockers(),
                ElementsAre(ToolReadinessBlocker::REPO_SYNCED, ToolReadinessBlocker::BUILD_VERIFIED));
    manager.clear_blocker(ToolReadinessBlocker::BUILD_VERIFIED);
    EXPECT_THAT(logs.messages(),
                ElementsAre("Added tool readiness blockers: [\"repo_synced\", \"build_verified\"]",
                            "Cleared tool readiness blocker: build_verified (Build verification)",
                            // With a task id, the analytics event follows.
                            "Emitting PostHog event: tool_readiness_event_completed"));
}

TEST(ToolReadiness, ARestartedEnvironmentLosesItsOldMarker) {
    ConcurrencyGroup group("set_up");
    group.run([&](ConcurrencyGroup& g) {
        const auto environment = test::make_host_folder_environment(g);
        std::ofstream(environment->get_sandbox_path() / "telvo_addons" / ".tools_ready");
        ToolReadinessManager manager(*environment);
        EXPECT_TRUE(manager.is_ready());
        manager.remove_ready_marker();
        EXPECT_FALSE(manager.is_ready());
        EXPECT_THAT(manager.get_pending_blockers(), IsEmpty());
        // Removing a marker that is not there is fine.
        manager.remove_ready_marker();
    });
}

}  // namespace drovanel::tool_readiness_test
