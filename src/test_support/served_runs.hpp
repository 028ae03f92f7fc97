#pragma once

// The whole server on the tests' engine, as a user runs it: the user's repository in `repo_`, the
// agents' model stand-in answering from the replies a test writes into `replies_` before
// `start_served`, and the stored tasks and messages read back through its services.
//
//   class MyTest : public test::ServedRunTest {
//       void SetUp() override {
//           ServedRunTest::SetUp();  ... write repo_ and replies_ ...  start_served();
//       }
//   };

#include <filesystem>
#include <optional>
#include <vector>

#include "config/settings.hpp"
#include "config/user_config_file.hpp"
#include "services/task_service/task_service.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/served_app.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

class ServedRunTest : public EngineRunTest {
  protected:
    // Starts the server on `repo_` (a committed repository by then) with an anonymous user.
    void start_served() {
        set_user_config_instance(
            UserConfig{.user_email = "", .anonymous_access_token = Secret("access-token")});
        served_.start(repo_);
        use_model_stand_in_for_claude_code(*services().config_service);
    }

    void TearDown() override {
        served_.stop();
        set_user_config_instance(std::nullopt);
        EngineRunTest::TearDown();
    }

    // Agent runs on this test's database and engine, with the checks off.
    virtual DrovanelSettings settings() const {
        DrovanelSettings settings;
        settings.DATABASE_URL = url();
        settings.TASK_SYNC_DIR = (folder_.path() / "task_sync").string();
        settings.LOG_PATH = (folder_.path() / "logs").string();
        settings.TELVO_GATEWAY_BASE_URL = "";
        settings.DOCKER_PROVIDER_ENABLED = true;
        settings.IS_CHECKS_ENABLED = false;
        settings.TESTING.CONTAINER_PREFIX = prefix_;
        settings.TESTING.INTEGRATION_ENABLED = true;
        settings.TESTING.SNAPSHOT_PATH = replies_.string();
        return settings;
    }

    const CompleteServiceCollection& services() const { return served_.services(); }

    Task task_row(const TaskID& task_id) override {
        return *services().data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return services().task_service->get_task(task_id, t);
        });
    }

    std::vector<AnyMessage> stored(const TaskID& task_id) {
        return services().data_model_service->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return services().task_service->get_saved_messages_for_task(task_id, t);
        });
    }

    TempDir folder_;
    std::filesystem::path repo_ = folder_.path() / "user repo";
    std::filesystem::path replies_ = folder_.path() / "replies";
    ServedApp served_{[this] { return settings(); }};
};

}  // namespace drovanel::test
