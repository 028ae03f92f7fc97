#include "task_runs/spawner/runner_name.hpp"

#include <gtest/gtest.h>

namespace drovanel {
namespace runner_name_test_detail {

TEST(RunnerName, IsTheInputKindWithoutItsSuffixesAndTheTaskId) {
    struct Row {
        TaskInputTypes input;
        const char* kind;
    };
    const Row rows[] = {
        {AgentTaskInputsV1{}, "AgentTask"},
        {SendEmailTaskInputsV1{}, "SendEmailTask"},
        {CleanupImagesInputsV1{}, "CleanupImages"},
        {CacheReposInputsV1{}, "CacheRepos"},
        {MustBeShutDownTaskInputsV1{}, "MustBeShutDownTask"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        Task task;
        task.input_data = row.input;
        EXPECT_EQ(get_runner_name(task), std::string("TaskRunner-") + row.kind + "-" + task.object_id.str());
    }
}

}  // namespace runner_name_test_detail
}  // namespace drovanel
