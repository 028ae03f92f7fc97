#pragma once

// The data model service's integration tests share this fixture: one service on a fresh database
// of each backend, and the records those tests store.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/models/json.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel::data_model_service_test {

class RecordingQueue : public CompletedTransactionQueue {
  public:
    void put(CompletedTransaction completed_transaction) override {
        const std::lock_guard lock(mutex_);
        items_.push_back(std::move(completed_transaction));
    }
    std::vector<CompletedTransaction> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(items_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<CompletedTransaction> items_;
};

inline Timestamp at(std::int64_t seconds_since_epoch) {
    return Timestamp(std::chrono::seconds(seconds_since_epoch));
}

inline Project a_project(const std::string& organization = "org") {
    Project project;
    project.organization_reference = OrganizationReference(organization);
    project.name = "project";
    return project;
}

inline Task a_task(const Project& project, const std::string& user = "user") {
    Task task;
    task.organization_reference = project.organization_reference;
    task.user_reference = UserReference(user);
    task.project_id = project.object_id;
    task.input_data = MustBeShutDownTaskInputsV1{};
    return task;
}

inline Notification a_notification(const std::string& user, std::optional<TaskID> task_id = std::nullopt) {
    Notification notification;
    notification.user_reference = UserReference(user);
    notification.message = "done";
    notification.task_id = std::move(task_id);
    return notification;
}

inline SavedAgentMessage a_message(const TaskID& task_id, const std::string& text = "hello") {
    ChatInputUserMessage chat;
    chat.text = text;
    return SavedAgentMessage::build(chat, task_id);
}

inline std::size_t db_write_events(const test::LogCapture& capture) {
    std::size_t count = 0;
    for (const std::string& message : capture.messages())
        count += message == "Emitting PostHog event: db_write";
    return count;
}

class DataModelServiceTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        engine_ = database::create_new_engine(url());
        service_ = std::make_shared<SQLDataModelService>(engine_, std::make_shared<ConcurrencyGroup>("test"));
    }

    // Runs `body` while the service is started.
    template <class Body>
    void with_service(Body&& body) {
        service_->run([&] { body(*service_); });
    }

    std::int64_t count(const std::string& query, std::initializer_list<sql::Value> values = {}) {
        return engine_->transaction(
            [&](sql::Transaction& t) { return t.execute(query, values).rows.at(0).integer(0); });
    }

    std::shared_ptr<sql::Engine> engine_;
    std::shared_ptr<SQLDataModelService> service_;
};

}  // namespace drovanel::data_model_service_test
