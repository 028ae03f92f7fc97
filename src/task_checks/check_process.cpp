#include "task_checks/check_process.hpp"

#include <chrono>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "config/user_config_file.hpp"
#include "core/analytics/posthog.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/models/enum.hpp"
#include "core/models/json.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/text.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/environment/environment_service.hpp"
#include "task_checks/checks_file.hpp"

namespace drovanel {
namespace check_process_detail {

// How long the reading loop waits for a line before it looks at the process and the stop flag
// again: a line or a stop ends the wait at once, so output is never late and no processor spins.
constexpr Seconds kReadWait{0.1};
// The environment's process termination waits this long before it kills.
constexpr Seconds kTerminateWait{5.0};
constexpr int kFailureLogLines = 30;

// A number as the suggestions print seconds: always with a fraction ("600.0").
std::string seconds_text(double seconds) {
    std::string text = fmt::format("{}", seconds);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::string rerun_text(const CheckRunOutputLocation& location, const Check& check) {
    return fmt::format(
        "You can see the stdout and stderr in {0}/stdout and {0}/stderr respectively\n\nIn order to run the "
        "command again, simply run:\n{1}",
        location.run_folder(), check.command.value_or(""));
}

Suggestion configuration_suggestion(const Check& check) {
    return make_check_suggestion(
        fmt::format("Fix {} configuration", check.name), *check.config_error, 1.0,
        {UseSuggestionAction{.content = fmt::format("Please fix the configuration of the {} check in "
                                                    ".drovanel/checks.toml.  The parsing error was:\n{}",
                                                    check.name, *check.config_error)}});
}

Suggestion timeout_suggestion(const Check& check, const CheckRunOutputLocation& location) {
    const std::string seconds = seconds_text(check.timeout_seconds);
    return make_check_suggestion(
        fmt::format("Fix {} timeout", check.name),
        fmt::format(
            "{} timed out after {} seconds. You can either increase the timeout or optimize the check to "
            "run faster.",
            check.name, seconds),
        check.failure_severity,
        {UseSuggestionAction{.content =
                                 fmt::format("Please fix the {} check (it timed out after {} seconds).\n\n{}",
                                             check.name, seconds, rerun_text(location, check))}});
}

Suggestion failure_suggestion(const Check& check, const CheckRunOutputLocation& location, int exit_code,
                              const std::string& last_lines) {
    return make_check_suggestion(
        fmt::format("Fix {}", check.name),
        fmt::format(
            "{0} failed with exit code {1}.\n\nThe last {2} lines of output were:\n\n```\n{3}\n```\n\nView "
            "the full output [here](/task/{4}/check_runs/{5}/{0}/{6}/output)",
            check.name, exit_code, kFailureLogLines, last_lines, location.task_id.str(),
            location.user_message_id.str(), location.run_id.str()),
        check.failure_severity,
        {UseSuggestionAction{.content =
                                 fmt::format("Please fix the {} check (it exited with exit code={}).\n\n{}",
                                             check.name, exit_code, rerun_text(location, check))}});
}

Suggestion container_failure_suggestion(const Check& check, std::string_view error) {
    return make_check_suggestion(
        fmt::format("Rerun {} (container failure)", check.name),
        fmt::format(
            "{} seems to have failed because of a container failure: {}\n\nYou could restart the check to "
            "see if it succeeds.",
            check.name, error),
        0.5);
}

Suggestion unexpected_error_suggestion(const Check& check, const std::exception_ptr& error) {
    return make_check_suggestion(
        fmt::format("Report error to Telvo: failed to run {} for unexpected reason", check.name),
        fmt::format("{} failed because {}:\n{}\n\nYou should report this on Discord!", check.name,
                    exception_text(error), format_exception(error)),
        1.0, {VisitLinkSuggestionAction{.url = std::string(kCommunityChatUrl), .link_text = "Report"}});
}

Suggestion no_snapshot_suggestion(const Check& check) {
    return make_check_suggestion(
        fmt::format("Rerun {}", check.name),
        fmt::format("{} could not run: no snapshot exists of the turn it checks.", check.name), 0.5);
}

// bash -c text: the command runs with the user's own PATH; its standard output goes to `stdout`, its
// standard error to `stderr`, both to `combined_logs` as they come and to the run; each file keeps
// only its head and tail past `kStoredCheckOutputBytes`.
//
// The command leads a process group of its own: once its shell has exited (with the exit status the
// script ends with), whatever it left running is killed, so that a background child can neither hold
// the output open nor outlive the run. A TERM (a stop or the time-out) ends the group likewise. The
// writers of the files ignore it: they finish with the output.
std::string pipeline(const std::string& command, const std::string& run_folder) {
    return fmt::format(R"sh(set -m
trap '' TERM
run={0}
half={1}
keep() {{
  head -c "$half" > "$1"
  LC_ALL=C dd bs=65536 2> "$1.count" | tail -c "$half" > "$1.tail"
  local rest
  rest=$(tail -n 1 "$1.count")
  rest=${{rest%% *}}
  if [ "$rest" -gt "$half" ]; then
    printf '\n... %s BYTES OF OUTPUT CUT HERE ...\n' "$((rest - half))" >> "$1"
  fi
  cat "$1.tail" >> "$1"
  rm -f "$1.tail" "$1.count"
}}
exec 4> >(keep "$run/combined_logs")
exec 5> >(tee >(keep "$run/stdout") /dev/fd/4) 6> >(tee >(keep "$run/stderr") /dev/fd/4 >&2)
stop() {{
  if [ -n "$job" ]; then
    kill -TERM -- -"$job" 2>/dev/null
    for _ in {{1..20}}; do kill -0 -- -"$job" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- -"$job" 2>/dev/null
  fi
  exit 143
}}
trap stop TERM
(export PATH=${{_TELVO_USER_ORIGINAL_PATH:-/bin}}:/telvo_addons/agent_path_extension_bin/
{2}
) >&5 2>&6 4>&- 5>&- 6>&- &
job=$!
set +m
exec 4>&- 5>&- 6>&-
wait "$job"
code=$?
kill -KILL -- -"$job" 2>/dev/null
exit "$code"
)sh",
                       shell_quote(run_folder), kStoredCheckOutputBytes / 2, command);
}

bool is_marker(std::string_view stripped) {
    return stripped == kCheckOutputProtocolMarker || stripped == kLegacyCheckOutputProtocolMarker;
}

}  // namespace check_process_detail

struct CheckProcess::Outcome {
    std::optional<CheckFinishedReason> reason;
    std::optional<Suggestion> prepared_suggestion;
};

CheckProcess::CheckProcess(Check check, CheckRunOutputLocation output_location,
                           std::optional<ImageTypes> snapshot, ConcurrencyGroup& concurrency_group)
    : check_(std::move(check)),
      output_location_(std::move(output_location)),
      snapshot_(std::move(snapshot)),
      concurrency_group_(concurrency_group) {}

CheckProcess::~CheckProcess() {
    // Its thread works on this object: it must end first. A run dropped without a stop ends as the
    // task's run does.
    std::shared_ptr<ObservableThread> thread;
    {
        const std::lock_guard lock(mutex_);
        if (!stop_reason_) stop_reason_ = CheckFinishedReason::TASK_EXIT;
        stop_flag_->set();
        thread = thread_;
    }
    if (!thread) return;
    try {
        thread->join();
    } catch (...) {
        // Its failure was the group's to report.
    }
}

void CheckProcess::start(std::shared_ptr<Environment> environment, std::map<std::string, Secret> secrets,
                         CheckRunServices services, InfoFromDrovanelForChecks checks_info) {
    {
        const std::lock_guard lock(mutex_);
        if (thread_) throw AssertionError("CheckProcess has already been started");
        if (!check_.is_forked) environment_ = std::move(environment);
    }
    if (stop_flag_->is_set()) return;
    analytics::emit_posthog_event(analytics::PosthogEventModel<CheckStartedPayload>{
        .name = analytics::DrovanelPosthogEvent::CHECK_STARTED,
        .component = analytics::ProductComponent::CHECKS,
        .payload = CheckStartedPayload{.check_name = check_.name,
                                       .run_id = output_location_.run_id.str(),
                                       .user_message_id = output_location_.user_message_id.str(),
                                       .trigger = check_.trigger,
                                       .is_forked = check_.is_forked,
                                       .command = check_.command}});
    auto thread = std::make_shared<ObservableThread>(
        [this, secrets = std::move(secrets), services = std::move(services),
         checks_info = std::move(checks_info)] { run(secrets, checks_info, services); },
        ObservableThreadOptions{.name = "CheckProcess-" + output_location_.run_id.str(),
                                .target_name = "run"});
    {
        const std::lock_guard lock(mutex_);
        thread_ = thread;
    }
    concurrency_group_.start_thread(thread);
}

void CheckProcess::run(const std::map<std::string, Secret>& secrets,
                       const InfoFromDrovanelForChecks& checks_info, const CheckRunServices& services) {
    using namespace check_process_detail;
    const std::optional<UserConfig> user_config = get_user_config_instance_if_set();
    if (!user_config || !user_config->is_suggestion_beta_feature_on) return;
    Outcome outcome;
    std::exception_ptr unexpected;
    try {
        raise_if_stopped();
        services.publish(CheckLaunchedRunnerMessage{.user_message_id = output_location_.user_message_id,
                                                    .check = check_,
                                                    .run_id = output_location_.run_id,
                                                    .snapshot = snapshot_});
        if (check_.config_error) publish_outputs(services, {configuration_suggestion(check_)}, false);
        run_command(secrets, checks_info, services, outcome);
    } catch (const CheckStopped&) {
        const std::lock_guard lock(mutex_);
        outcome.reason = stop_reason_;
    } catch (const EnvironmentFailure& failure) {
        outcome.prepared_suggestion = container_failure_suggestion(check_, failure.what());
    } catch (const std::exception&) {
        unexpected = std::current_exception();
        log_exception(unexpected, fmt::format("Check {} failed for an unexpected reason", check_.name));
        outcome.prepared_suggestion = unexpected_error_suggestion(check_, unexpected);
        outcome.reason = CheckFinishedReason::DROVANEL_CRASHED;
    }

    // The final steps, whatever happened above.
    const std::shared_ptr<Environment> run_environment = environment();
    if (outcome.prepared_suggestion) {
        try {
            publish_outputs(services, {*outcome.prepared_suggestion}, true);
        } catch (const std::exception&) {
            if (!unexpected) throw;
            log_exception(std::current_exception(), "Failed to publish the suggestion of a failed check run");
        }
    }
    if (outcome.reason && run_environment) {
        try {
            run_environment->write_file(run_file("finished_reason"),
                                        std::string(enum_text(*outcome.reason)) + "\n");
        } catch (const EnvironmentFailure& failure) {
            log::debug("Failed to write the finished reason of check run {}: {}",
                       output_location_.run_id.str(), failure.what());
        }
    }
    if (check_.is_forked && run_environment) {
        try {
            run_environment->close();
        } catch (const EnvironmentFailure& failure) {
            log::info("Failed to close the environment of forked check {}: {}", check_.name, failure.what());
        } catch (const std::exception&) {
            log_exception(std::current_exception(), "Failed to close the environment of a forked check");
        }
    }
    std::optional<int> exit_code;
    {
        const std::lock_guard lock(mutex_);
        exit_code = exit_code_;
    }
    try {
        services.publish(CheckFinishedRunnerMessage{
            .user_message_id = output_location_.user_message_id,
            .check = check_,
            .run_id = output_location_.run_id,
            .exit_code = exit_code,
            .finished_reason = outcome.reason.value_or(CheckFinishedReason::ENVIRONMENT_CRASHED),
            .archival_reason = ""});
    } catch (const std::exception&) {
        if (!unexpected) throw;
        log_exception(std::current_exception(), "Failed to publish the end of a failed check run");
    }
    if (unexpected) std::rethrow_exception(unexpected);
}

void CheckProcess::run_command(const std::map<std::string, Secret>& secrets,
                               const InfoFromDrovanelForChecks& checks_info, const CheckRunServices& services,
                               Outcome& outcome) {
    using namespace check_process_detail;
    const std::string check_json = model_dump_json(check_) + "\n";
    if (check_.source == CheckSource::SYSTEM) {
        if (check_.name != DROVANEL_SYSTEM_CHECK_NAME)
            throw AssertionError(fmt::format("Unknown system check: {}", check_.name));
        const std::shared_ptr<Environment> run_environment = environment();
        const LoadedChecks loaded = load_checks_from_environment(
            *run_environment, services.is_telvo_verify_check_enabled, current_verifier_run_frequency());
        std::vector<CheckOutputTypes> outputs(loaded.suggestions.begin(), loaded.suggestions.end());
        publish_outputs(services, outputs, false);
        outcome.reason = CheckFinishedReason::FINISHED;
        run_environment->write_file(run_file(kCheckFile), check_json);
        return;
    }
    if (!check_.command) throw AssertionError(fmt::format("Check {} has no command", check_.name));
    if (check_.is_forked) {
        if (!snapshot_) {
            // A turn left pending by a crash before its snapshot: nothing to run the check on.
            outcome.prepared_suggestion = no_snapshot_suggestion(check_);
            outcome.reason = CheckFinishedReason::DROVANEL_CRASHED;
            return;
        }
        auto forked = services.environment_service->create_environment(*snapshot_, checks_info.project_id,
                                                                       concurrency_group_);
        const std::lock_guard lock(mutex_);
        environment_ = std::move(forked);
    }
    const std::shared_ptr<Environment> run_environment = environment();

    raise_if_stopped();
    std::map<std::string, Secret> variables{
        {"RUN_OUTPUT_FOLDER", Secret(output_location_.run_folder() + "/output")},
        {"RUN_ID", Secret(output_location_.run_id.str())},
        {"CHECK_NAME", Secret(check_.name)},
        {"USER_MESSAGE_ID", Secret(output_location_.user_message_id.str())},
        {"TASK_ID", Secret(output_location_.task_id.str())},
        {"AGENT_DATA", Secret(output_location_.root_data_path)},
        {"CONVERSATION_FILE",
         Secret(output_location_.message_folder() + "/" + std::string(kConversationFile))},
        {"TASK_SOURCE_BRANCH", Secret(checks_info.source_branch)},
    };
    // The user's secrets win over the standard variables.
    for (const auto& [name, value] : secrets) variables.insert_or_assign(name, value);
    if (const auto credentials =
            services.get_anthropic_credentials ? services.get_anthropic_credentials() : std::nullopt) {
        if (const auto* key = std::get_if<AnthropicApiKey>(&*credentials)) {
            variables.insert_or_assign("ANTHROPIC_API_KEY", key->anthropic_api_key);
        } else if (const auto* bedrock = std::get_if<AWSBedrockApiKey>(&*credentials)) {
            variables.insert_or_assign("AWS_BEARER_TOKEN_BEDROCK", bedrock->bedrock_api_key);
        }
    }
    run_environment->write_file(run_file(kCheckFile), check_json);

    std::shared_ptr<RunningProcess> process;
    {
        // Under the lock: a stop either comes before the start, or finds the process.
        const std::lock_guard lock(mutex_);
        if (stop_flag_->is_set()) throw CheckStopped("The check run was stopped");
        process = run_environment->run_process_in_background(
            {"bash", "-c", pipeline(*check_.command, output_location_.run_folder())},
            {.cwd = run_environment->get_workspace_path(), .secrets = std::move(variables)});
        process_ = process;
    }
    if (check_.is_forked)
        run_environment->write_file(run_file("snapshot_id"), image_id_text(*snapshot_) + "\n");
    run_environment->write_file(run_file("command"), *check_.command + "\n");

    // The run keeps the time itself: a stop (unlike the runner's time-out) ends what runs in the
    // container too.
    const auto deadline =
        std::chrono::steady_clock::now() + to_steady_duration(Seconds(check_.timeout_seconds));
    bool is_timed_out = false;
    OutputQueue& queue = process->get_queue();
    bool is_after_marker = false;
    while (!stop_flag_->is_set()) {
        ++reading_passes_;
        const bool has_ended = process->finished_event()->is_set();
        std::vector<CheckOutputTypes> outputs;
        for (auto line = queue.get(has_ended ? Seconds(0) : kReadWait, *stop_flag_); line;
             line = queue.get(Seconds(0))) {
            if (!line->is_stdout) continue;
            const std::string stripped = strip_whitespace(line->line);
            if (!is_after_marker) {
                is_after_marker = is_marker(stripped);
            } else if (auto output = parse_check_output(stripped)) {
                outputs.push_back(std::move(*output));
            } else {
                log::debug("Failed to parse check output: {}", stripped);
            }
        }
        if (!outputs.empty()) publish_outputs(services, outputs, false);
        if (has_ended) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            is_timed_out = true;
            break;
        }
    }

    if (!process->finished_event()->is_set()) {
        try {
            process->terminate(kTerminateWait);
        } catch (const ProcessWaitTimeoutError&) {
            // The runner goes on killing it; the wait below sees its end.
        }
    }
    const int exit_code = process->wait();
    {
        const std::lock_guard lock(mutex_);
        exit_code_ = exit_code;
    }
    run_environment->write_file(run_file("exit_code"), std::to_string(exit_code) + "\n");
    if (is_timed_out) {
        publish_outputs(services, {timeout_suggestion(check_, output_location_)}, false);
        outcome.reason = CheckFinishedReason::TIMEOUT;
        return;
    }
    raise_if_stopped();
    if (exit_code != 0) {
        const FinishedProcess tail = run_environment->run_process_to_completion(
            {"tail", "-n", std::to_string(kFailureLogLines), "--", run_file("combined_logs")},
            {.is_checked = false});
        publish_outputs(services,
                        {failure_suggestion(check_, output_location_, exit_code,
                                            tail.returncode == 0 ? tail.stdout : "")},
                        false);
    }
    outcome.reason = CheckFinishedReason::FINISHED;
}

void CheckProcess::publish_outputs(const CheckRunServices& services,
                                   const std::vector<CheckOutputTypes>& outputs,
                                   bool is_environment_failure_ignored) {
    if (outputs.empty()) return;
    if (const std::shared_ptr<Environment> run_environment = environment()) {
        std::string lines;
        for (const CheckOutputTypes& output : outputs) lines += model_dump_json(output) + "\n";
        lines += "\n";
        try {
            run_environment->write_file(run_file(kOutputsFile), lines, FileWriteMode::APPEND);
        } catch (const EnvironmentFailure&) {
            if (!is_environment_failure_ignored) throw;
        }
    }
    services.publish(CheckOutputRunnerMessage{.user_message_id = output_location_.user_message_id,
                                              .check_name = check_.name,
                                              .run_id = output_location_.run_id,
                                              .output_entries = outputs});
}

bool CheckProcess::is_finished_running() const {
    const std::lock_guard lock(mutex_);
    return thread_ && thread_->is_started() && !thread_->is_alive();
}

std::optional<int> CheckProcess::stop(CheckFinishedReason reason) {
    std::shared_ptr<ObservableThread> thread;
    {
        const std::lock_guard lock(mutex_);
        stop_reason_ = reason;
        stop_flag_->set();
        if (!process_) return std::nullopt;
        thread = thread_;
    }
    thread->join();
    const std::lock_guard lock(mutex_);
    return exit_code_;
}

void CheckProcess::abandon() {
    const std::lock_guard lock(mutex_);
    stop_reason_ = CheckFinishedReason::TASK_EXIT;
    stop_flag_->set();
}

void CheckProcess::join(std::optional<Seconds> timeout) {
    std::shared_ptr<ObservableThread> thread;
    {
        const std::lock_guard lock(mutex_);
        thread = thread_;
    }
    if (!thread) throw AssertionError("CheckProcess has not been started");
    thread->join(timeout);
    if (thread->is_alive()) throw CheckTimeout("CheckProcess did not finish in time");
}

std::vector<AnyMessage> CheckProcess::gather_messages_from_previous_run(
    const std::string& archival_reason, const Environment& environment,
    CheckFinishedReason default_reason) const {
    CheckFinishedReason reason = default_reason;
    try {
        const std::string stored = strip_whitespace(environment.read_file(run_file("finished_reason")));
        try {
            reason = model_load<CheckFinishedReason>(json::Json(stored));
        } catch (const ValidationError&) {
            log::debug("Unknown finished reason of check run {}: {}", output_location_.run_id.str(), stored);
            reason = CheckFinishedReason::DROVANEL_CRASHED;
        }
    } catch (const FileNotFoundError&) {
    }
    std::optional<int> exit_code;
    try {
        exit_code = std::stoi(strip_whitespace(environment.read_file(run_file("exit_code"))));
    } catch (const std::exception&) {
    }
    std::vector<AnyMessage> messages{
        CheckFinishedRunnerMessage{.user_message_id = output_location_.user_message_id,
                                   .check = check_,
                                   .run_id = output_location_.run_id,
                                   .exit_code = exit_code,
                                   .finished_reason = reason,
                                   .archival_reason = archival_reason}};
    std::string stored_outputs;
    try {
        stored_outputs = environment.read_file(run_file(kOutputsFile));
    } catch (const FileNotFoundError&) {
        try {
            stored_outputs = environment.read_file(run_file(kLegacyOutputsFile));
        } catch (const FileNotFoundError&) {
        }
    }
    std::vector<CheckOutputTypes> outputs;
    std::istringstream lines(stored_outputs);
    for (std::string line; std::getline(lines, line);) {
        if (auto output = parse_check_output(line)) outputs.push_back(std::move(*output));
    }
    if (!outputs.empty()) {
        messages.push_back(CheckOutputRunnerMessage{.user_message_id = output_location_.user_message_id,
                                                    .check_name = check_.name,
                                                    .run_id = output_location_.run_id,
                                                    .output_entries = std::move(outputs)});
    }
    return messages;
}

std::shared_ptr<Environment> CheckProcess::environment() const {
    const std::lock_guard lock(mutex_);
    return environment_;
}

void CheckProcess::raise_if_stopped() const {
    if (stop_flag_->is_set()) throw CheckStopped("The check run was stopped");
}

std::string CheckProcess::run_file(std::string_view name) const {
    return fmt::format("{}/{}", output_location_.run_folder(), name);
}

}  // namespace drovanel
