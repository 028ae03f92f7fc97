// The check controller of one task on the real engine: a real task service over a SQLite file, a
// container with the checks volume's folder at /agent/data, and the repository's checks file.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/user_config_file.hpp"
#include "core/models/json.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/base_task_service.hpp"
#include "task_checks/check_process_controller.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace check_process_controller_itest_detail {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr const char* kChecksFile = R"(
on_message = "echo on-message"
[on_files]
command = "echo on-files"
trigger = "FILE_CHANGE"
[by_hand]
command = "echo by-hand"
trigger = "MANUAL"
[alongside]
command = "sleep 30"
trigger = "MANUAL"
is_local_concurrency_allowed = true
[in_the_way]
command = "sleep 30"
trigger = "MANUAL"
)";

// The task service without a spawner (nothing here restores tasks).
class TaskServiceWithoutSpawner final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}
};

LocalDockerImage a_snapshot() {
    return LocalDockerImage{.image_id = DockerImageID("sha256:" + std::string(64, 'a'))};
}

class CheckProcessControllerTest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() {
        UserConfig config = get_default_user_config_instance();
        config.is_suggestion_beta_feature_on = true;
        config.verifier_run_frequency = "auto";
        set_user_config_instance(config);
    }
    static void TearDownTestSuite() {
        set_user_config_instance(std::nullopt);
        shared_.reset();
    }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!shared_) {
            shared_.emplace();
            (*shared_)->run_process_to_completion(
                {"bash", "-c", "mkdir -p /agent/data && chown drovanel: /agent/data"}, {.run_as_root = true});
        }
        environment_ = std::shared_ptr<Environment>(&**shared_, [](Environment*) {});
        environment_->write_file(environment_->get_workspace_path() + "/.drovanel/checks.toml", kChecksFile);
        settings_.IS_TELVO_VERIFY_CHECK_ENABLED = false;
        config_->verifier_run_frequency = "auto";
        data_model_ = std::make_shared<SQLDataModelService>(
            database::create_new_engine("sqlite:///" + (folder_.path() / "tasks.db").string()),
            std::make_shared<ConcurrencyGroup>("data_model"));
        project_.organization_reference = OrganizationReference("org");
        project_.name = "project";
    }

    // Runs `body` with the services started and the task created.
    template <class Body>
    void with_services(Body&& body) {
        task_service_ = std::make_shared<TaskServiceWithoutSpawner>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings_, nullptr, data_model_, config_,
            nullptr, project_service_, folder_.path() / "artifacts",
            [](const Task&, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
               const DrovanelSettings&,
               ConcurrencyGroup&) { return std::optional<TaskTransactionCallback>(); });
        data_model_->run([&] {
            data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                t.upsert_project(project_);
                for (const TaskID& id : {task_id_, child_task_id_}) {
                    Task task;
                    task.object_id = id;
                    task.organization_reference = project_.organization_reference;
                    task.user_reference = UserReference("user");
                    task.project_id = project_.object_id;
                    task.input_data = MustBeShutDownTaskInputsV1{};
                    t.upsert_task(task);
                }
            });
            task_service_->run([&] { body(); });
        });
    }

    std::unique_ptr<CheckProcessController> controller(const TaskID& task_id) {
        return std::make_unique<CheckProcessController>(
            InfoFromDrovanelForChecks{
                .task_id = task_id, .project_id = project_.object_id, .source_branch = "main"},
            environment_,
            ServiceCollectionForTask{.settings = settings_,
                                     .data_model_service = data_model_,
                                     .config_service = config_,
                                     .project_service = project_service_,
                                     .task_service = task_service_});
    }

    // Every message published for the task from now on, as they come.
    TaskSubscription subscribe(const TaskID& task_id) { return task_service_->subscribe_to_task(task_id); }

    static std::vector<AnyMessage> drain(TaskSubscription& subscription) {
        std::vector<AnyMessage> messages;
        while (auto message = subscription.queue().get_nowait()) messages.push_back(std::move(*message));
        return messages;
    }

    template <class T>
    static std::vector<T> of_kind(const std::vector<AnyMessage>& messages) {
        std::vector<T> out;
        for (const AnyMessage& message : messages) {
            if (const T* item = message.get_if<T>()) out.push_back(*item);
        }
        return out;
    }

    static std::vector<std::string> names(const TurnChecks& checks) {
        std::vector<std::string> out;
        for (const auto& [check, location] : checks) out.push_back(check.name);
        return out;
    }

    static std::vector<std::string> tracked_names(const CheckProcessController& controller) {
        std::vector<std::string> out;
        for (const auto& [run_id, run] : controller.tracked_runs()) out.push_back(run->check().name);
        return out;
    }

    static void join_all(const CheckProcessController& controller) {
        for (const auto& [run_id, run] : controller.tracked_runs()) run->join(Seconds(60));
    }

    std::string message_file(const TaskID& task_id, const AgentMessageID& message_id,
                             const std::string& name) {
        return "/agent/data/" + task_id.str() + "/checks/" + message_id.str() + "/" + name;
    }

    static inline std::optional<test::TestDockerEnvironment> shared_;
    test::TempDir folder_;
    DrovanelSettings settings_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> project_service_ = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<BaseTaskService> task_service_;
    std::shared_ptr<Environment> environment_;
    Project project_;
    TaskID task_id_;
    TaskID child_task_id_;
};

TEST_F(CheckProcessControllerTest, WithChecksOffNothingIsWrittenOrPublished) {
    settings_.IS_CHECKS_ENABLED = false;
    with_services([&] {
        auto subscription = subscribe(task_id_);
        drain(subscription);
        auto checks = controller(task_id_);
        checks->start({}, std::nullopt, [&](CheckProcessController& started) {
            started.run_pending_checks({}, false, {});
            EXPECT_TRUE(started.define_checks_for_turn(AgentMessageID(), {}).empty());
        });
        EXPECT_TRUE(drain(subscription).empty());
        EXPECT_FALSE(environment_->exists("/agent/data/" + task_id_.str()));
    });
}

TEST_F(CheckProcessControllerTest, ATurnIsDefinedLaunchedByTriggerAndRestoredAfterACrash) {
    with_services([&] {
        auto subscription = subscribe(task_id_);
        drain(subscription);
        ChatInputUserMessage chat;
        chat.text = "make it so";
        const AgentMessageID turn = chat.message_id;
        auto checks = controller(task_id_);
        checks->start({}, std::nullopt, [&](CheckProcessController& started) {
            started.run_pending_checks({}, false, {});
            const TurnChecks defined = started.define_checks_for_turn(turn, {AnyMessage(chat)});
            EXPECT_THAT(names(defined), ElementsAre("drovanel_system", "on_message", "on_files", "by_hand",
                                                    "alongside", "in_the_way"));
            EXPECT_EQ(environment_->read_file(message_file(task_id_, turn, "conversation.jsonl")),
                      model_dump_json(AnyMessage(chat)) + "\n");
            EXPECT_EQ(environment_->read_file(message_file(task_id_, turn, "run.txt")), "True");
            const auto stored =
                json::Json::parse(environment_->read_file(message_file(task_id_, turn, "checks.json")));
            EXPECT_EQ(stored.size(), 6u);
            const auto published = drain(subscription);
            ASSERT_EQ(of_kind<ChecksDefinedRunnerMessage>(published).size(), 1u);
            EXPECT_EQ(of_kind<ChecksDefinedRunnerMessage>(published)[0].check_by_name.size(), 6u);

            // The agent still works on the turn: only what watches files runs.
            started.run_checks_for_turn(defined, false, false, std::nullopt, {});
            EXPECT_THAT(tracked_names(started), UnorderedElementsAre("drovanel_system", "on_files"));
            EXPECT_EQ(environment_->read_file(message_file(task_id_, turn, "run.txt")), "False");
            join_all(started);
            started.run_checks_for_turn(defined, true, false, std::nullopt, {});
            join_all(started);
            std::vector<std::string> launched = tracked_names(started);
            EXPECT_EQ(std::count(launched.begin(), launched.end(), "on_message"), 1);
            EXPECT_EQ(std::count(launched.begin(), launched.end(), "by_hand"), 0);
        });

        // A crash: one run never recorded its end, and the turn is still marked to run. Files a check
        // wrote under its own output folder are not the layout's.
        const auto finished = of_kind<CheckFinishedRunnerMessage>(drain(subscription));
        ASSERT_FALSE(finished.empty());
        const std::string crashed_run = "/agent/data/" + task_id_.str() + "/checks/" + turn.str() + "/" +
                                        finished[0].check.name + "/" + finished[0].run_id.str();
        environment_->run_process_to_completion({"rm", crashed_run + "/finished_reason"});
        environment_->write_file(message_file(task_id_, turn, "run.txt"), "True");
        environment_->write_file(crashed_run + "/output/check.json", "{}");
        environment_->write_file(crashed_run + "/output/checks.json", "not json");

        auto restarted = controller(task_id_);
        restarted->start({}, std::nullopt, [&](CheckProcessController& started) {
            started.run_pending_checks({}, false, {});
            const auto restored = drain(subscription);
            ASSERT_FALSE(restored.empty());
            EXPECT_EQ(restored[0].object_type(), "ChecksDefinedRunnerMessage");
            EXPECT_EQ(of_kind<ChecksDefinedRunnerMessage>(restored).size(), 1u);
            bool is_crash_told = false;
            for (const auto& message : of_kind<CheckFinishedRunnerMessage>(restored)) {
                if (message.run_id != finished[0].run_id) continue;
                is_crash_told = true;
                EXPECT_EQ(message.finished_reason, CheckFinishedReason::DROVANEL_CRASHED);
                EXPECT_EQ(message.exit_code, finished[0].exit_code);
            }
            EXPECT_TRUE(is_crash_told);
            // The pending turn ran again.
            EXPECT_FALSE(started.tracked_runs().empty());
            join_all(started);
        });

        // A fork shows its parent's runs; those that recorded no end were cut by the fork.
        auto child_subscription = subscribe(child_task_id_);
        drain(child_subscription);
        auto child = controller(child_task_id_);
        child->start({}, task_id_, [&](CheckProcessController& started) {
            started.run_pending_checks({}, false, {});
            started.define_checks_for_turn(AgentMessageID(), {});
        });
        const auto forked = of_kind<CheckFinishedRunnerMessage>(drain(child_subscription));
        bool is_fork_told = false;
        for (const auto& message : forked) {
            if (message.run_id == finished[0].run_id) {
                is_fork_told = true;
                EXPECT_EQ(message.finished_reason, CheckFinishedReason::FORKED);
            }
        }
        EXPECT_TRUE(is_fork_told);
    });
}

TEST_F(CheckProcessControllerTest, ControlMessagesAreAnsweredAndANewChatStopsOnlyWhatIsInTheWay) {
    with_services([&] {
        auto subscription = subscribe(task_id_);
        const AgentMessageID turn;
        auto checks = controller(task_id_);
        checks->start({}, std::nullopt, [&](CheckProcessController& started) {
            started.define_checks_for_turn(turn, {});
            // An outdated definition beside the current ones.
            auto stored =
                json::Json::parse(environment_->read_file(message_file(task_id_, turn, "checks.json")));
            stored["old"] = {{"name", "old"}, {"command", "true"}, {"timeout_seconds", "soon"}};
            stored["forked"] = model_dump(Check{.command = "true", .name = "forked", .is_forked = true});
            environment_->write_file(message_file(task_id_, turn, "checks.json"), stored.dump());
            drain(subscription);

            const SnapshotByMessageID with_snapshot{{turn, a_snapshot()}};
            struct Row {
                const char* name;
                std::optional<std::string> check_name;
                SnapshotByMessageID snapshots;
                const char* refusal;  // empty: none
            };
            const Row rows[] = {
                {"no definition", "missing", with_snapshot,
                 "Cannot restart check missing: no previous check found"},
                {"no snapshot", "on_message", {}, "Cannot restart check on_message: outdated state"},
                {"no snapshot, forked", "forked", {}, "Cannot restart check forked: no snapshot"},
                {"outdated", "old", with_snapshot, "Cannot restart check old: check data format is old"},
                {"a name that is no check's", "../../etc", with_snapshot, "Cannot restart check ../../etc"},
                {"restarted", "in_the_way", with_snapshot, ""},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                RestartCheckUserMessage restart;
                restart.check_name = row.check_name;
                restart.user_message_id = turn;
                started.handle_message(AnyMessage(restart), {}, row.snapshots);
                const auto answers = of_kind<EphemeralRequestCompleteAgentMessage>(drain(subscription));
                ASSERT_EQ(answers.size(), 1u);
                EXPECT_EQ(answers[0].request_id, restart.message_id);
                if (*row.refusal == '\0') {
                    EXPECT_FALSE(answers[0].error.has_value());
                } else {
                    ASSERT_TRUE(answers[0].error.has_value());
                    EXPECT_THAT(model_dump_json(*answers[0].error), HasSubstr(row.refusal));
                }
            }
            EXPECT_THAT(tracked_names(started), ElementsAre("in_the_way"));

            StopCheckUserMessage stop_unknown;
            stop_unknown.run_id = RunID();
            started.handle_message(AnyMessage(stop_unknown), {}, {});
            const auto answers = of_kind<EphemeralRequestCompleteAgentMessage>(drain(subscription));
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_FALSE(answers[0].error.has_value());

            // Only what may run beside the agent survives a new chat message.
            RestartCheckUserMessage alongside;
            alongside.check_name = "alongside";
            alongside.user_message_id = turn;
            started.handle_message(AnyMessage(alongside), {}, with_snapshot);
            started.on_persistent_user_message();
            EXPECT_THAT(tracked_names(started), ElementsAre("alongside"));
            // A run stopped before its command started tells its end from its own thread.
            std::optional<CheckFinishedRunnerMessage> interrupted;
            while (!interrupted) {
                const std::optional<AnyMessage> next = subscription.queue().get(std::chrono::seconds(60));
                ASSERT_TRUE(next.has_value()) << "the interrupted run never told its end";
                const auto* finished = next->get_if<CheckFinishedRunnerMessage>();
                if (finished && finished->check.name == "in_the_way") interrupted = *finished;
            }
            EXPECT_EQ(interrupted->finished_reason, CheckFinishedReason::INTERRUPTED);

            // A turn defined while the agent already works on the next message.
            const TurnChecks next = started.define_checks_for_turn(AgentMessageID(), {});
            TurnChecks all_automatic;
            for (auto [check, location] : next) {
                check.trigger = CheckTrigger::AGENT_MESSAGE;
                all_automatic.emplace_back(check, location);
            }
            const std::size_t before = started.tracked_runs().size();
            started.run_checks_for_turn(all_automatic, true, true, std::nullopt, {});
            EXPECT_EQ(started.tracked_runs().size(), before + 1);  // "alongside" only
        });
        // Leaving the scope abandons what still runs.
        bool is_abandoned = false;
        for (const auto& run : checks->tracked_runs()) {
            run.second->join(Seconds(60));
            is_abandoned = true;
        }
        EXPECT_TRUE(is_abandoned);
        for (const auto& finished : of_kind<CheckFinishedRunnerMessage>(drain(subscription)))
            EXPECT_EQ(finished.finished_reason, CheckFinishedReason::TASK_EXIT);
    });
}

}  // namespace check_process_controller_itest_detail
}  // namespace drovanel
