#include "agents/common/agent_process_manager.hpp"

#include <gtest/gtest.h>

namespace drovanel {
namespace agent_process_manager_test {

TEST(AgentStopBudget, ThreadGetsAllButFiveSecondsOrHalfWhicheverIsMore) {
    struct Case {
        double timeout;
        double thread_wait;
        double process_wait;
    };
    for (const Case& c :
         {Case{30.0, 25.0, 5.0}, Case{10.0, 5.0, 5.0}, Case{4.0, 2.0, 2.0}, Case{0.0, 0.0, 0.0}}) {
        const StopBudget budget = split_stop_timeout(c.timeout);
        EXPECT_DOUBLE_EQ(budget.thread_wait.count(), c.thread_wait) << c.timeout;
        EXPECT_DOUBLE_EQ(budget.process_wait.count(), c.process_wait) << c.timeout;
    }
}

}  // namespace agent_process_manager_test
}  // namespace drovanel
