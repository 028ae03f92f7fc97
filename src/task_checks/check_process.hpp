#pragma once

// One run of one check for one turn of a task: on a thread of its own it runs the check's command
// with bash in the task's environment (a forked check: in a new environment made from the turn's
// snapshot), keeps the command's output and result in the run folder, reads the check outputs the
// command prints after the protocol marker, and publishes the launch, each batch of outputs and the
// finish as runner messages of the task.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/credentials.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/secrets/secret.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "interfaces/environments/environment.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "task_checks/check_data.hpp"

namespace drovanel {

class EnvironmentService;

// Where users report what the product got wrong.
inline constexpr std::string_view kCommunityChatUrl = "https://drovanel.dev/community";
// What each stored output file of a run keeps at most: its first and last halves of this, the cut
// said between them.
inline constexpr std::size_t kStoredCheckOutputBytes = std::size_t{4} << 20;

// The run was stopped (by the user, a new chat message or the end of the task's run).
class CheckStopped : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// A run did not end in time.
class CheckTimeout : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// What a run needs of the task's services.
struct CheckRunServices {
    // Publishes one message of the run's task, in a task transaction of its own.
    std::function<void(const AnyMessage&)> publish;
    // The user's Anthropic credentials, if any.
    std::function<std::optional<AnthropicCredentials>()> get_anthropic_credentials;
    // Makes the environments of forked checks.
    std::shared_ptr<EnvironmentService> environment_service;
    // The setting IS_TELVO_VERIFY_CHECK_ENABLED, for the system check's reloading of the checks file.
    bool is_telvo_verify_check_enabled = true;
};

class CheckProcess {
  public:
    CheckProcess(Check check, CheckRunOutputLocation output_location, std::optional<ImageTypes> snapshot,
                 ConcurrencyGroup& concurrency_group);
    // Stops the run (unless stopped already, as the end of the task's run) and waits for its thread.
    ~CheckProcess();
    CheckProcess(const CheckProcess&) = delete;
    CheckProcess& operator=(const CheckProcess&) = delete;

    const Check& check() const { return check_; }
    const CheckRunOutputLocation& output_location() const { return output_location_; }
    const std::optional<ImageTypes>& snapshot() const { return snapshot_; }

    // A non-forked check runs in `environment` (the task's); a forked one makes its own. Unless it
    // was stopped already, sends the analytics event and starts the thread "CheckProcess-<run id>".
    void start(std::shared_ptr<Environment> environment, std::map<std::string, Secret> secrets,
               CheckRunServices services, InfoFromDrovanelForChecks checks_info);
    // The thread's body.
    void run(const std::map<std::string, Secret>& secrets, const InfoFromDrovanelForChecks& checks_info,
             const CheckRunServices& services);
    bool is_finished_running() const;
    // Records the reason and stops the run; once its command has started, waits for its thread and
    // returns the command's exit code.
    std::optional<int> stop(CheckFinishedReason reason);
    // Stops the run for the end of the task's run, without waiting.
    void abandon();
    // AssertionError before `start`; CheckTimeout "CheckProcess did not finish in time".
    void join(std::optional<Seconds> timeout = std::nullopt);

    // How often the reading loop has looked for output (it waits for lines between looks).
    std::size_t reading_passes() const { return reading_passes_; }

    // The messages that describe this run as its folder in `environment` holds it: the finished
    // message (the stored reason, else `default_reason`), then the stored outputs, if any.
    std::vector<AnyMessage> gather_messages_from_previous_run(const std::string& archival_reason,
                                                              const Environment& environment,
                                                              CheckFinishedReason default_reason) const;

  private:
    struct Outcome;

    void run_command(const std::map<std::string, Secret>& secrets,
                     const InfoFromDrovanelForChecks& checks_info, const CheckRunServices& services,
                     Outcome& outcome);
    void publish_outputs(const CheckRunServices& services, const std::vector<CheckOutputTypes>& outputs,
                         bool is_environment_failure_ignored);
    std::shared_ptr<Environment> environment() const;
    void raise_if_stopped() const;
    std::string run_file(std::string_view name) const;

    const Check check_;
    const CheckRunOutputLocation output_location_;
    const std::optional<ImageTypes> snapshot_;
    ConcurrencyGroup& concurrency_group_;

    const std::shared_ptr<Event> stop_flag_ = std::make_shared<Event>();
    mutable std::mutex mutex_;
    std::optional<CheckFinishedReason> stop_reason_;
    std::shared_ptr<Environment> environment_;
    std::shared_ptr<RunningProcess> process_;
    std::optional<int> exit_code_;
    std::shared_ptr<ObservableThread> thread_;
    std::atomic<std::size_t> reading_passes_ = 0;
};

}  // namespace drovanel
