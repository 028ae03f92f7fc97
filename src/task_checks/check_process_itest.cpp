// One check run in a real container, with the checks volume's folder at /agent/data.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/user_config_file.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/utils/text.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/environment/environment_service.hpp"
#include "task_checks/check_process.hpp"
#include "task_checks/checks_file.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/files.hpp"
#include "test_support/peak_memory.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace check_process_itest_detail {

using ::testing::HasSubstr;
using ::testing::Not;

class Published {
  public:
    void add(const AnyMessage& message) {
        const std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<AnyMessage> messages() const {
        const std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const AnyMessage& message : messages()) out.emplace_back(message.object_type());
        return out;
    }
    std::vector<CheckOutputTypes> outputs() const {
        std::vector<CheckOutputTypes> out;
        for (const AnyMessage& message : messages()) {
            if (const auto* batch = message.get_if<CheckOutputRunnerMessage>())
                out.insert(out.end(), batch->output_entries.begin(), batch->output_entries.end());
        }
        return out;
    }
    const CheckFinishedRunnerMessage& finished() const {
        const std::lock_guard lock(mutex_);
        const auto* finished = messages_.back().get_if<CheckFinishedRunnerMessage>();
        if (!finished) throw std::runtime_error("the last message is no finished message");
        return *finished;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<AnyMessage> messages_;
};

const Suggestion& only_suggestion(const Published& published) {
    static thread_local std::vector<CheckOutputTypes> outputs;
    outputs = published.outputs();
    if (outputs.size() != 1 || !std::holds_alternative<Suggestion>(outputs[0]))
        throw std::runtime_error("not exactly one suggestion");
    return std::get<Suggestion>(outputs[0]);
}

class CheckProcessTest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { set_beta_switch(true); }
    static void TearDownTestSuite() {
        set_user_config_instance(std::nullopt);
        shared_.reset();
    }
    static void set_beta_switch(bool is_on) {
        UserConfig config = get_default_user_config_instance();
        config.is_suggestion_beta_feature_on = is_on;
        set_user_config_instance(config);
    }

    // One container serves the suite; a test that breaks it makes its own.
    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!shared_) {
            shared_.emplace();
            prepare(*shared_);
        }
        environment_ = &*shared_;
    }

    static void prepare(test::TestDockerEnvironment& environment) {
        environment->run_process_to_completion(
            {"bash", "-c", "mkdir -p /agent/data && chown drovanel: /agent/data"}, {.run_as_root = true});
    }

    std::shared_ptr<Environment> shared_environment() {
        DockerEnvironment& environment = **environment_;
        return std::shared_ptr<Environment>(&environment, [](Environment*) {});
    }

    // Until the run has started its command.
    void wait_for_command(const CheckProcess& process) {
        ASSERT_TRUE(test::wait_until([&] { return exists(process, "command"); }, std::chrono::seconds(60)));
    }

    Check check(std::string command, double timeout_seconds = 60.0) {
        return Check{.command = std::move(command), .name = "probe", .timeout_seconds = timeout_seconds};
    }

    // A run of `check`, started, its messages going to `published`.
    std::unique_ptr<CheckProcess> start(const Check& check, Published& published,
                                        std::map<std::string, Secret> secrets = {}) {
        auto process = std::make_unique<CheckProcess>(
            check,
            CheckRunOutputLocation{
                .root_data_path = "/agent/data", .task_id = task_id_, .check_name = check.name},
            std::nullopt, (*environment_).group());
        process->start(
            shared_environment(), std::move(secrets),
            CheckRunServices{.publish = [&published](const AnyMessage& message) { published.add(message); }},
            InfoFromDrovanelForChecks{.task_id = task_id_, .source_branch = "main"});
        return process;
    }

    std::string read(const CheckProcess& process, const std::string& name) {
        return (*environment_)->read_file(process.output_location().run_folder() + "/" + name);
    }
    bool exists(const CheckProcess& process, const std::string& name) {
        return (*environment_)->exists(process.output_location().run_folder() + "/" + name);
    }

    static inline std::optional<test::TestDockerEnvironment> shared_;
    TaskID task_id_;
    test::TestDockerEnvironment* environment_ = nullptr;
};

TEST_F(CheckProcessTest, OutputsAfterTheMarkerOnStandardOutputArePublishedAndKept) {
    Published published;
    const std::string valid = R"({"object_type": "Suggestion", "title": "Tidy up", "severityScore": 0.5, )"
                              R"("confidence_score": 0.9, "actions": [], "original_issues": [], "extra": 1})";
    const std::string script =
        "echo plain; echo '" + valid + "'; echo '" + valid +
        "' >&2; echo TELVO_OUTPUT_PROTOCOL_V0.0.1; echo '" + valid + "'; echo 'not json'; echo '" +
        R"({"object_type": "VerificationScore", "id": ")" + CheckOutputID().str() +
        R"(", "metric": "coverage", "value": 0.8})" + "'; echo \"$TASK_ID $CHECK_NAME\"";
    auto process = start(check(script), published, {{"TASK_ID", Secret("from-the-user")}});
    process->join(Seconds(60));

    EXPECT_EQ(published.kinds().front(), "CheckLaunchedRunnerMessage");
    const std::vector<CheckOutputTypes> outputs = published.outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(std::get<Suggestion>(outputs[0]).title, "Tidy up");
    EXPECT_EQ(std::get<Suggestion>(outputs[0]).severity_score.value(), 0.5);
    EXPECT_EQ(std::get<VerificationScore>(outputs[1]).metric, "coverage");
    EXPECT_EQ(published.finished().finished_reason, CheckFinishedReason::FINISHED);
    EXPECT_EQ(published.finished().exit_code, 0);

    EXPECT_THAT(read(*process, "outputs.jsonl"), HasSubstr("Tidy up"));
    EXPECT_THAT(read(*process, "outputs.jsonl"), HasSubstr("coverage"));
    EXPECT_THAT(read(*process, "stdout"), HasSubstr("not json"));
    EXPECT_THAT(read(*process, "stdout"), HasSubstr("from-the-user probe"));
    EXPECT_THAT(read(*process, "stderr"), HasSubstr("Tidy up"));
    EXPECT_THAT(read(*process, "combined_logs"), HasSubstr("plain"));
    EXPECT_EQ(read(*process, "exit_code"), "0\n");
    EXPECT_EQ(read(*process, "finished_reason"), "FINISHED\n");
    EXPECT_EQ(read(*process, "command"), script + "\n");
    EXPECT_THAT(read(*process, "check.json"), HasSubstr("\"name\":\"probe\""));
}

TEST_F(CheckProcessTest, AFailingCommandGetsTheLastLinesOfItsOutputInItsSuggestion) {
    Published published;
    auto process = start(check("seq 1 40; exit 3"), published);
    process->join(Seconds(60));
    EXPECT_EQ(published.finished().exit_code, 3);
    EXPECT_EQ(published.finished().finished_reason, CheckFinishedReason::FINISHED);
    const Suggestion& suggestion = only_suggestion(published);
    EXPECT_EQ(suggestion.title, "Fix probe");
    EXPECT_THAT(suggestion.description,
                HasSubstr("probe failed with exit code 3.\n\nThe last 30 lines of output "
                          "were:\n\n```\n11\n12\n"));
    EXPECT_THAT(suggestion.description, Not(HasSubstr("\n10\n")));
    EXPECT_THAT(suggestion.description,
                HasSubstr("40\n\n```\n\nView the full output [here](/task/" + task_id_.str()));
    ASSERT_EQ(suggestion.actions.size(), 1u);
    EXPECT_THAT(
        std::get<UseSuggestionAction>(suggestion.actions[0]).content,
        HasSubstr("Please fix the probe check (it exited with exit code=3).\n\nYou can see the stdout"));
}

TEST_F(CheckProcessTest, ACommandPastItsTimeOutEndsTimedOut) {
    Published published;
    auto process = start(check("sleep 30", 1.0), published);
    process->join(Seconds(60));
    EXPECT_EQ(published.finished().finished_reason, CheckFinishedReason::TIMEOUT);
    EXPECT_TRUE(published.finished().exit_code.has_value());
    EXPECT_EQ(only_suggestion(published).title, "Fix probe timeout");
    EXPECT_THAT(only_suggestion(published).description, HasSubstr("probe timed out after 1.0 seconds."));
    EXPECT_EQ(read(*process, "finished_reason"), "TIMEOUT\n");
}

TEST_F(CheckProcessTest, AStopEndsTheCommandAndWaitsForTheRun) {
    Published published;
    auto process = start(check("echo started; sleep 30"), published);
    wait_for_command(*process);
    const std::optional<int> exit_code = process->stop(CheckFinishedReason::STOPPED);
    EXPECT_TRUE(process->is_finished_running());
    ASSERT_TRUE(exit_code.has_value());
    EXPECT_EQ(read(*process, "exit_code"), std::to_string(*exit_code) + "\n");
    EXPECT_EQ(published.finished().finished_reason, CheckFinishedReason::STOPPED);
    EXPECT_EQ(read(*process, "finished_reason"), "STOPPED\n");
}

TEST_F(CheckProcessTest, AContainerGoneMidRunIsAnEnvironmentCrash) {
    test::TestDockerEnvironment own;
    prepare(own);
    environment_ = &own;
    Published published;
    auto process = start(check("echo started; sleep 30"), published);
    wait_for_command(*process);
    run_blocking({"docker", "kill", own.container_id()});
    process->join(Seconds(60));
    EXPECT_EQ(published.finished().finished_reason, CheckFinishedReason::ENVIRONMENT_CRASHED);
    EXPECT_EQ(only_suggestion(published).title, "Rerun probe (container failure)");
    environment_ = &*shared_;
}

// A command that leaves children behind, outlives its time-out or floods its output: the run ends
// with its own shell (its exit code kept), nothing the command started is left in the container,
// and neither the stored files nor the server's memory grow with the output.
TEST_F(CheckProcessTest, HostileCommandsEndWithTheirShellAndLeaveNothingBehind) {
    // Processes of the check still in the container: each row's own sleeps are told apart by their
    // length.
    const auto left_running = [&](const std::string& pattern) {
        return (*environment_)
            ->run_process_to_completion({"bash", "-c", "ps -eo args | grep -c '^" + pattern + "' || true"})
            .stdout;
    };
    struct Row {
        std::string name;
        std::string command;
        double timeout_seconds;
        bool is_stopped;
        CheckFinishedReason reason;
        std::optional<int> exit_code;
    };
    const std::vector<Row> rows = {
        {"a background child", "(sleep 611 &); (sleep 611 > /dev/null 2>&1 &); echo forked; exit 4", 120.0,
         false, CheckFinishedReason::FINISHED, 4},
        {"past its time-out", "(sleep 612 &); echo started; sleep 612", 2.0, false,
         CheckFinishedReason::TIMEOUT, std::nullopt},
        {"stopped", "trap '' TERM; (sleep 613 &); echo started; sleep 613", 120.0, true,
         CheckFinishedReason::STOPPED, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Published published;
        auto process = start(check(row.command, row.timeout_seconds), published);
        if (row.is_stopped) {
            wait_for_command(*process);
            process->stop(CheckFinishedReason::STOPPED);
        }
        // Well inside the first row's time-out: a run that waits for its child ends there.
        EXPECT_NO_THROW(process->join(Seconds(30)));
        if (process->is_finished_running()) {
            EXPECT_EQ(published.finished().finished_reason, row.reason);
            if (row.exit_code) EXPECT_EQ(published.finished().exit_code, row.exit_code);
        }
        const std::string sleep = "sleep " + row.command.substr(row.command.find("sleep ") + 6, 3);
        EXPECT_EQ(left_running(sleep), "0\n");
        process->stop(CheckFinishedReason::STOPPED);
    }
}

// 200 MB of output: each stored file keeps its head and its tail with the cut said between them,
// the failure's last lines come from the real end, and the server holds a bounded amount meanwhile.
TEST_F(CheckProcessTest, AFloodOfOutputIsStoredCutAndHeldBounded) {
    const test::PeakMemory memory;
    Published published;
    auto process =
        start(check("line=$(head -c 999 /dev/zero | tr '\\0' x); echo first line; echo first error >&2; "
                    // Standard error first: its writer has long finished when the last line comes.
                    "yes \"$line\" | head -c 20000000 >&2; yes \"$line\" | head -c 200000000; "
                    "echo last line; exit 3",
                    300.0),
              published);
    process->join(Seconds(300));
    EXPECT_EQ(published.finished().exit_code, 3);
    EXPECT_LT(memory.grown_bytes(), 64L << 20) << "grew by " << (memory.grown_bytes() >> 20) << " MiB";
    // Only their ends are shown: the files are megabytes long.
    const auto ends = [](const std::string& text) {
        return text.size() <= 200 ? text : text.substr(0, 100) + "..." + text.substr(text.size() - 100);
    };
    for (const std::string& name : {"stdout", "stderr", "combined_logs"}) {
        SCOPED_TRACE(name);
        const std::string stored = read(*process, name);
        EXPECT_LE(stored.size(), kStoredCheckOutputBytes + 100) << ends(stored);
        const std::size_t cut = stored.find(" BYTES OF OUTPUT CUT HERE ...\n");
        EXPECT_NE(cut, std::string::npos) << ends(stored);
    }
    const std::string stdout_text = read(*process, "stdout");
    EXPECT_TRUE(stdout_text.starts_with("first line\nxxx")) << ends(stdout_text);
    EXPECT_TRUE(stdout_text.ends_with("xxx\nlast line\n")) << ends(stdout_text);
    EXPECT_TRUE(read(*process, "stderr").starts_with("first error\nxxx"));
    EXPECT_THAT(only_suggestion(published).description, HasSubstr("xxx\nlast line\n\n```"));
}

TEST_F(CheckProcessTest, TheReadingLoopWaitsForOutputInsteadOfSpinning) {
    Published published;
    auto process = start(check("sleep 2; echo done"), published);
    process->join(Seconds(60));
    EXPECT_EQ(published.finished().exit_code, 0);
    // About one pass per tenth of a second; a loop that spins makes many thousands.
    EXPECT_LT(process->reading_passes(), 200u);
    EXPECT_GT(process->reading_passes(), 0u);
}

TEST_F(CheckProcessTest, WithoutTheBetaSwitchARunPublishesAndWritesNothing) {
    set_beta_switch(false);
    Published published;
    auto process = start(check("echo hi"), published);
    process->join(Seconds(60));
    set_beta_switch(true);
    EXPECT_TRUE(published.messages().empty());
    EXPECT_FALSE((*environment_)->exists(process->output_location().message_folder()));
}

TEST_F(CheckProcessTest, AConfigurationErrorIsToldFirstAndTheCheckStillRuns) {
    Published published;
    Check invalid = check("true");
    invalid.config_error = "Invalid check trigger (manual)";
    auto process = start(invalid, published);
    process->join(Seconds(60));
    const Suggestion& suggestion = only_suggestion(published);
    EXPECT_EQ(suggestion.title, "Fix probe configuration");
    EXPECT_EQ(std::get<UseSuggestionAction>(suggestion.actions[0]).content,
              "Please fix the configuration of the probe check in .drovanel/checks.toml.  The parsing error "
              "was:\nInvalid check trigger (manual)");
    EXPECT_EQ(published.finished().exit_code, 0);
}

TEST_F(CheckProcessTest, TheVerifierRunsTheMakersToolOnTheSearchPath) {
    test::prepare_task_image_suite();
    test::use_test_control_plane();
    test::TestDockerEnvironment own({}, true);
    prepare(own);
    own->run_process_to_completion({"bash", "-c",
                                    "mkdir -p /telvo_addons/agent_path_extension_bin && ln -s "
                                    "/telvo/bin/telvo-cli.sh /telvo_addons/agent_path_extension_bin/"},
                                   {.run_as_root = true});
    environment_ = &own;
    Published published;
    auto process = start(get_default_checks(true, "auto").at(1), published);
    process->join(Seconds(60));
    environment_ = &*shared_;
    EXPECT_EQ(published.finished().finished_reason, CheckFinishedReason::FINISHED);
    EXPECT_EQ(published.finished().exit_code, 0);
    // With no verification service behind it, the tool checks nothing and suggests nothing.
    EXPECT_TRUE(published.outputs().empty());
}

// Makes the environment of a forked check: a new container of the snapshot's image, on the run's group.
class SnapshotEnvironmentService final : public EnvironmentService {
  public:
    SnapshotEnvironmentService()
        : EnvironmentService(std::make_shared<ConcurrencyGroup>("environment_service")) {}

    std::shared_ptr<Environment> create_environment(const ImageTypes& image, const ProjectID& project_id,
                                                    ConcurrencyGroup& concurrency_group,
                                                    const CreateEnvironmentOptions&) override {
        const std::string id =
            strip_whitespace(run_blocking({"docker", "run", "-d", "--name",
                                           test::unique_docker_name("drovanel-forked"), image_id_text(image)})
                                 .stdout);
        containers.push_back(id);
        return std::make_shared<DockerEnvironment>(
            DockerEnvironmentFields{.container_id = DockerContainerID(id),
                                    .project_id = project_id,
                                    .environment_prefix = "drovanel-itest-",
                                    .container_user = "drovanel",
                                    .container_user_home = "/home/drovanel"},
            concurrency_group);
    }
    std::shared_ptr<Environment> create_environment(const std::string&, const ProjectID&, ConcurrencyGroup&,
                                                    const CreateEnvironmentOptions&) override {
        throw AssertionError("not used");
    }
    ImageTypes ensure_image(const ImageConfigTypes&, const ProjectID&, const SecretsByName&,
                            const std::filesystem::path&, const std::filesystem::path&,
                            const EnsureImageOptions&) override {
        throw AssertionError("not used");
    }
    std::vector<std::string> remove_stale_images() override { return {}; }
    std::map<ProviderTag, ProviderStatusTypes> get_provider_statuses() override { return {}; }

    ~SnapshotEnvironmentService() override {
        for (const std::string& id : containers)
            run_blocking({"docker", "rm", "-f", id}, {.is_checked = false});
    }

    std::vector<std::string> containers;
};

TEST_F(CheckProcessTest, AForkedCheckRunsInANewContainerFromTheSnapshotAndClosesIt) {
    (*environment_)->write_file((*environment_)->get_workspace_path() + "/turn.txt", "state of the turn\n");
    const ImageTypes snapshot = (*environment_)->snapshot(get_default_user_config_instance());
    const struct ImageRemoval {
        std::string id;
        ~ImageRemoval() { run_blocking({"docker", "rmi", "-f", id}, {.is_checked = false}); }
    } image_removal{image_id_text(snapshot)};
    // The live environment moves on; the check sees the turn as the snapshot kept it.
    (*environment_)->write_file((*environment_)->get_workspace_path() + "/turn.txt", "later\n");
    const auto service = std::make_shared<SnapshotEnvironmentService>();
    Published published;
    const std::string command =
        R"cmd(printf 'TELVO_OUTPUT_PROTOCOL_V0.0.1\n{"object_type": "Suggestion", "title": "%s", "severity_score": 0, )cmd"
        R"cmd("confidence_score": 1, "actions": [], "original_issues": []}\n' "$(cat turn.txt)")cmd";
    CheckProcess process(
        Check{.command = command, .name = "forked", .is_forked = true},
        CheckRunOutputLocation{.root_data_path = "/agent/data", .task_id = task_id_, .check_name = "forked"},
        snapshot, (*environment_).group());
    process.start(
        shared_environment(), {},
        CheckRunServices{.publish = [&published](const AnyMessage& message) { published.add(message); },
                         .environment_service = service},
        InfoFromDrovanelForChecks{.task_id = task_id_});
    process.join(Seconds(60));
    ASSERT_EQ(service->containers.size(), 1u);
    const std::string forked = service->containers[0];
    EXPECT_EQ(published.finished().exit_code, 0);
    EXPECT_EQ(published.finished().finished_reason, CheckFinishedReason::FINISHED);
    EXPECT_EQ(only_suggestion(published).title, "state of the turn");
    // Closed: the container is stopped; its run folder names the snapshot.
    EXPECT_EQ(
        strip_whitespace(run_blocking({"docker", "inspect", "-f", "{{.State.Running}}", forked}).stdout),
        "false");
    const test::TempDir copied;
    run_blocking({"docker", "cp", forked + ":" + process.output_location().run_folder() + "/snapshot_id",
                  copied.path().string()});
    EXPECT_EQ(test::read_file(copied.path() / "snapshot_id"), image_id_text(snapshot) + "\n");
}

TEST_F(CheckProcessTest, AStoredRunIsReadBack) {
    Published published;
    auto process =
        start(check("echo TELVO_SUGGESTIONS_PROTOCOL_V0.0.1; echo '{\"object_type\": \"Suggestion\", "
                    "\"title\": \"t\", \"severity_score\": 1, \"confidence_score\": 1, \"actions\": [], "
                    "\"original_issues\": []}'"),
              published);
    process->join(Seconds(60));
    struct Row {
        const char* name;
        std::optional<std::string> finished_reason;  // none: the file is removed
        CheckFinishedReason expected;
    };
    const Row rows[] = {
        {"stored", "FINISHED\n", CheckFinishedReason::FINISHED},
        {"missing: the caller's default", std::nullopt, CheckFinishedReason::FORKED},
        {"unknown", "BOGUS\n", CheckFinishedReason::DROVANEL_CRASHED},
    };
    const std::string folder = process->output_location().run_folder();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.finished_reason) {
            (*environment_)->write_file(folder + "/finished_reason", *row.finished_reason);
        } else {
            (*environment_)->run_process_to_completion({"rm", "-f", folder + "/finished_reason"});
        }
        const auto messages = process->gather_messages_from_previous_run("archived", **environment_,
                                                                         CheckFinishedReason::FORKED);
        ASSERT_EQ(messages.size(), 2u);
        const auto* finished = messages[0].get_if<CheckFinishedRunnerMessage>();
        ASSERT_NE(finished, nullptr);
        EXPECT_EQ(finished->finished_reason, row.expected);
        EXPECT_EQ(finished->exit_code, 0);
        EXPECT_EQ(finished->archival_reason, "archived");
        EXPECT_EQ(messages[1].get_if<CheckOutputRunnerMessage>()->output_entries.size(), 1u);
    }
    // An older run keeps its outputs under another name.
    (*environment_)->move_file(folder + "/outputs.jsonl", folder + "/suggestions");
    EXPECT_EQ(
        process->gather_messages_from_previous_run("", **environment_, CheckFinishedReason::FORKED).size(),
        2u);
}

}  // namespace check_process_itest_detail
}  // namespace drovanel
