#pragma once

// The run loop of an agent task driven by a scripted agent in a folder environment over the real data
// model and task service: a fixture that starts the loop on its own thread, the way the handler runs
// it after the set-up, and records its end the way the task service does.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/concurrency/concurrency_errors.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "database/database_urls.hpp"
#include "database/schema/rows.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/base_task_service.hpp"
#include "task_checks/check_data.hpp"
#include "task_runs/run/run_agent_task.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/scripted_agent.hpp"
#include "test_support/scripted_environment.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel::test {

inline const OrganizationReference kRunLoopOrganization("org-run");
inline const UserReference kRunLoopUser("user-run");

inline std::vector<std::string> names(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> result;
    for (const AnyMessage& message : messages) result.emplace_back(message.object_type());
    return result;
}

inline ChatInputUserMessage chat(const std::string& text) {
    ChatInputUserMessage message;
    message.text = text;
    return message;
}

// What ended a run: the handler's callback, or the error the task service would see.
struct Outcome {
    std::optional<TaskTransactionCallback> callback;
    std::exception_ptr error;
};

class RunLoopTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { use_temporary_data_folder(); }

    void SetUp() override {
        settings_.IS_CHECKS_ENABLED = false;
        task_services_.emplace(folder_.path(), ServiceCollectionForTask{.settings = settings_,
                                                                        .config_service = config_,
                                                                        .project_service = projects_});
        engine_ = task_services_->engine;
        data_model_ = task_services_->data_model;
        task_service_ = task_services_->task_service;
        services_ = task_services_->for_task;
    }

    void with_services(const std::function<void()>& body) { task_services_->run(body); }

    Task store_task(AgentConfigTypes config = HelloAgentConfig{}) {
        Project project;
        project.organization_reference = kRunLoopOrganization;
        project.name = "run";
        project = data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
        AgentTaskInputsV1 inputs;
        inputs.agent_config = std::move(config);
        inputs.initial_branch = "main";
        Task task;
        task.organization_reference = kRunLoopOrganization;
        task.user_reference = kRunLoopUser;
        task.project_id = project.object_id;
        task.input_data = inputs;
        return data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_service_->create_task(task, t); });
    }

    void send(const Task& task, const AnyMessage& message) {
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            task_service_->create_message(message, task.object_id, t);
        });
    }

    // Starts the loop on its own thread, the way the handler runs it after the set-up, and maps its
    // end the way the handler does.
    std::future<Outcome> start(const Task& task, Environment& environment,
                               const std::shared_ptr<ScriptedAgentControl>& control,
                               std::vector<AnyMessage> requeued = {}, AgentFactory factory = {}) {
        subscription_.emplace(task_service_->subscribe_to_user_and_drovanel_system_messages(task.object_id));
        // The history the set-up would have dropped as processed.
        while (subscription_->queue().get_nowait()) {
        }
        options_.agent_factory = factory ? std::move(factory) : [control](const AgentBuildContext&) {
            return std::unique_ptr<Agent>(std::make_unique<ScriptedAgent>(control));
        };
        task_ = task;
        return std::async(std::launch::async, [this, &environment, requeued = std::move(requeued)]() mutable {
            Outcome outcome;
            try {
                try {
                    outcome.callback = _run_agent_in_environment(
                        RunLoopInput{.task_data = std::get<AgentTaskInputsV1>(task_.input_data),
                                     .task = task_,
                                     .services = services_,
                                     .settings = settings_,
                                     .environment = environment,
                                     .task_state = AgentTaskStateV1{},
                                     .input_queue = subscription_->queue(),
                                     .requeued_messages = std::move(requeued)},
                        options_);
                } catch (const EnvironmentRestartRequired&) {
                    throw;
                } catch (...) {
                    _on_exception(std::current_exception(), task_, services_);
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            return outcome;
        });
    }

    // Waits for the run's end and records it as the task service would: the failure's callback or the
    // success's runs in a transaction.
    Outcome finish(std::future<Outcome>& running, const std::shared_ptr<ScriptedAgentControl>& control) {
        if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the loop did not end";
            control->is_ignoring_stop = false;
            control->exit(AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT);
        }
        Outcome outcome = running.get();
        std::optional<TaskTransactionCallback> callback = outcome.callback;
        if (const auto* failure = exception_cast<AgentTaskFailure>(outcome.error)) {
            callback = failure->transaction_callback();
        }
        if (callback && *callback) {
            data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) { (*callback)(t); });
        }
        return outcome;
    }

    std::vector<AnyMessage> stored(const Task& task) {
        return data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            return task_service_->get_saved_messages_for_task(task.object_id, t);
        });
    }

    std::vector<Notification> notifications(const Task& task) {
        return engine_->transaction([&](sql::Transaction& t) {
            return schema::decode_rows<Notification>(
                "notification",
                t.execute("SELECT * FROM notification WHERE task_id = ?", {task.object_id.str()}).rows);
        });
    }

    AgentTaskStateV1 stored_state(const Task& task) {
        const std::optional<Task> current = data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.get_task(task.object_id); });
        if (!current || !current->current_state) return {};
        return std::get<AgentTaskStateV1>(*current->current_state);
    }

    // Waits until the agent has answered `count` requests and the loop has stored the answers.
    bool wait_for_answers(const Task& task, std::size_t count) {
        return wait_until([&] { return all_of<RequestSuccessAgentMessage>(stored(task)).size() >= count; });
    }

    void write_full_output(const Task& task) {
        task_service_->set_artifact_file_data(task.object_id, TMUX_OUTPUT_ARTIFACT_NAME, "the terminal");
    }

    TempDir folder_;
    DrovanelSettings settings_;
    std::optional<TaskServices<>> task_services_;
    std::shared_ptr<sql::Engine> engine_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<FakeConfigService> config_ = std::make_shared<FakeConfigService>();
    std::shared_ptr<FakeProjectService> projects_ = std::make_shared<FakeProjectService>();
    std::shared_ptr<RunnerlessTaskService> task_service_;
    ServiceCollectionForTask services_;
    RunAgentTaskOptions options_{.limits = {.poll_seconds = 0.02}};
    std::optional<TaskSubscription> subscription_;
    Task task_;
    ConcurrencyGroup environment_group_{"environment"};
};

}  // namespace drovanel::test
