#include "task_checks/check_process_controller.hpp"

#include <algorithm>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "config/user_config_file.hpp"
#include "core/concurrency/thread_pool.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "core/utils/text.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/config_service.hpp"
#include "task_checks/checks_file.hpp"

namespace drovanel {
namespace check_process_controller_detail {

// The layout by depth below the task folder, so that files a check writes under its own
// output/ folder are never taken for the layout's.
constexpr int kDefinitionsDepth = 3;  // checks/<message>/checks.json
constexpr int kRunDepth = 5;          // checks/<message>/<check>/<run>/check.json

std::string parent_folder(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

std::string last_part(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The definitions of a checks.json: valid ones as they are, outdated ones from their name and
// command alone; values lacking even these are skipped.
std::vector<Check> checks_of_definitions(const json::Json& definitions) {
    std::vector<Check> checks;
    for (const auto& [name, value] : definitions.items()) {
        try {
            checks.push_back(model_load<Check>(value));
        } catch (const ValidationError& invalid) {
            const auto stored_name = value.find("name");
            const auto command = value.find("command");
            if (!value.is_object() || stored_name == value.end() || !stored_name->is_string() ||
                command == value.end() || !(command->is_string() || command->is_null()))
                continue;
            Check outdated{.name = stored_name->get<std::string>()};
            if (command->is_string()) outdated.command = command->get<std::string>();
            outdated.outdated_reason = fmt::format("check data format is old: {}", invalid.what());
            checks.push_back(std::move(outdated));
        }
    }
    return checks;
}

bool is_valid_check_name(const std::string& name) {
    return !name.empty() &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
               std::string::npos;
}

struct GatheredRun {
    double run_time = 0.0;
    RunID run_id;
    std::vector<AnyMessage> messages;
};

}  // namespace check_process_controller_detail

CheckProcessController::CheckProcessController(InfoFromDrovanelForChecks checks_info,
                                               std::shared_ptr<Environment> environment,
                                               ServiceCollectionForTask services, std::string root_data_path)
    : checks_info_(std::move(checks_info)),
      environment_(std::move(environment)),
      services_(std::move(services)),
      root_data_path_(std::move(root_data_path)) {}

CheckProcessController::~CheckProcessController() = default;

bool CheckProcessController::is_enabled() const {
    return services_.settings.IS_CHECKS_ENABLED;
}

std::string CheckProcessController::task_folder() const {
    return fmt::format("{}/{}", root_data_path_, checks_info_.task_id.str());
}

CheckRunOutputLocation CheckProcessController::location(const AgentMessageID& user_message_id,
                                                        const std::string& check_name) const {
    return CheckRunOutputLocation{.root_data_path = root_data_path_,
                                  .task_id = checks_info_.task_id,
                                  .user_message_id = user_message_id,
                                  .run_id = RunID(),
                                  .check_name = check_name};
}

CheckRunServices CheckProcessController::run_services() const {
    const ServiceCollectionForTask services = services_;
    const TaskID task_id = checks_info_.task_id;
    return CheckRunServices{
        .publish =
            [services, task_id](const AnyMessage& message) {
                services.data_model_service->run_task_transaction(
                    [&](TaskAndDataModelTransaction& transaction) {
                        services.task_service->create_message(message, task_id, transaction);
                    });
            },
        .get_anthropic_credentials =
            [services] { return services.config_service->get_anthropic_credentials(); },
        .environment_service = services.environment_service,
        .is_telvo_verify_check_enabled = services.settings.IS_TELVO_VERIFY_CHECK_ENABLED,
    };
}

void CheckProcessController::publish(const std::vector<AnyMessage>& messages) {
    if (messages.empty()) return;
    services_.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        for (const AnyMessage& message : messages)
            services_.task_service->create_message(message, checks_info_.task_id, transaction);
    });
}

void CheckProcessController::begin(const SnapshotByMessageID& snapshot_by_user_input_message_id,
                                   const std::optional<TaskID>& parent_task_id) {
    if (!is_enabled()) return;
    restore_thread_ = environment_->concurrency_group().start_new_thread(
        [this, snapshots = snapshot_by_user_input_message_id, parent_task_id] {
            restore(snapshots, parent_task_id);
        },
        {.name = "_restore_checks", .target_name = "_restore_checks"});
}

void CheckProcessController::end() noexcept {
    for (auto& [run_id, run] : runs_) run->abandon();
    try {
        wait_for_restore();
    } catch (...) {
        log_exception(std::current_exception(), "Restoring the checks of the task failed");
    }
}

void CheckProcessController::wait_for_restore() {
    if (restore_thread_) restore_thread_->join();
}

std::vector<std::string> CheckProcessController::definition_folders() const {
    using namespace check_process_controller_detail;
    const FinishedProcess found = environment_->run_process_to_completion(
        {"find", task_folder(), "-mindepth", std::to_string(kDefinitionsDepth), "-maxdepth",
         std::to_string(kDefinitionsDepth), "-name", std::string(kChecksDefinitionsFile), "-type", "f"},
        {.is_checked = false});
    std::vector<std::string> folders;
    std::istringstream lines(found.stdout);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) folders.push_back(parent_folder(line));
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

std::optional<std::vector<Check>> CheckProcessController::load_definitions(
    const std::string& message_folder) const {
    std::string text;
    try {
        text = environment_->read_file(fmt::format("{}/{}", message_folder, kChecksDefinitionsFile));
    } catch (const FileNotFoundError&) {
        return std::nullopt;
    }
    const json::Json definitions = json::Json::parse(text, nullptr, false);
    if (definitions.is_discarded() || !definitions.is_object()) {
        // Never ends the task: the turn's checks are only missing from what is shown.
        log::warning("Skipping the check definitions in {}: not a JSON object", message_folder);
        return std::nullopt;
    }
    return check_process_controller_detail::checks_of_definitions(definitions);
}

void CheckProcessController::restore(const SnapshotByMessageID& snapshot_by_user_input_message_id,
                                     const std::optional<TaskID>& parent_task_id) {
    using namespace check_process_controller_detail;
    CheckFinishedReason default_reason = CheckFinishedReason::DROVANEL_CRASHED;
    if (parent_task_id) {
        default_reason = CheckFinishedReason::FORKED;
        const std::string parent_folder = fmt::format("{}/{}", root_data_path_, parent_task_id->str());
        if (!environment_->exists(parent_folder)) {
            log::info("The parent task {} has no check data to copy", parent_task_id->str());
        } else {
            const FinishedProcess copied = environment_->run_process_to_completion(
                {"cp", "-a", parent_folder + "/.", task_folder()}, {.is_checked = false});
            if (copied.returncode != 0)
                throw Error(fmt::format("Failed to copy check state from {} to {}", parent_task_id->str(),
                                        checks_info_.task_id.str()));
        }
    }

    const FinishedProcess found_runs = environment_->run_process_to_completion(
        {"find", task_folder(), "-mindepth", std::to_string(kRunDepth), "-maxdepth",
         std::to_string(kRunDepth), "-name", std::string(kCheckFile), "-type", "f"},
        {.is_checked = false});
    if (found_runs.returncode != 0 && found_runs.returncode != 1)
        throw Error(fmt::format("Listing the check runs of task {} failed: {}", checks_info_.task_id.str(),
                                found_runs.stderr));
    std::vector<std::string> run_folders;
    std::istringstream lines(found_runs.stdout);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) run_folders.push_back(parent_folder(line));
    }

    const auto gather = [&](const std::string& run_folder) -> std::optional<GatheredRun> {
        CheckRunOutputLocation run_location;
        try {
            run_location = CheckRunOutputLocation::build_from_folder(run_folder);
        } catch (const std::exception& error) {
            log::warning("Skipping the check run folder {}: {}", run_folder, error.what());
            return std::nullopt;
        }
        const std::string definitions_path =
            fmt::format("{}/{}", run_location.message_folder(), kChecksDefinitionsFile);
        double run_time = 0.0;
        try {
            run_time = environment_->get_file_mtime(definitions_path);
        } catch (const FileNotFoundError&) {
            log::warning("Skipping the check run {}: no definitions at {}", run_folder, definitions_path);
            return std::nullopt;
        }
        const std::optional<std::vector<Check>> definitions = load_definitions(run_location.message_folder());
        const auto check =
            definitions ? std::find_if(definitions->begin(), definitions->end(),
                                       [&](const Check& c) { return c.name == run_location.check_name; })
                        : std::vector<Check>::const_iterator();
        if (!definitions || check == definitions->end()) {
            log::warning("Skipping the check run {}: its check {} is not defined", run_folder,
                         run_location.check_name);
            return std::nullopt;
        }
        std::optional<ImageTypes> snapshot;
        if (const auto found = snapshot_by_user_input_message_id.find(run_location.user_message_id);
            found != snapshot_by_user_input_message_id.end())
            snapshot = found->second;
        const CheckProcess run(*check, run_location, snapshot, environment_->concurrency_group());
        return GatheredRun{.run_time = run_time,
                           .run_id = run_location.run_id,
                           .messages = run.gather_messages_from_previous_run(check->outdated_reason,
                                                                             *environment_, default_reason)};
    };
    std::vector<std::optional<GatheredRun>> gathered;
    ObservableThreadPoolExecutor(environment_->concurrency_group(),
                                 {.thread_name_prefix = "load_check_run_data"})
        .run([&](ObservableThreadPoolExecutor& pool) { gathered = pool.map(gather, run_folders); });

    const std::vector<std::string> folders = definition_folders();
    std::vector<std::optional<std::vector<Check>>> definitions;
    ObservableThreadPoolExecutor(environment_->concurrency_group(),
                                 {.thread_name_prefix = "load_check_configs"})
        .run([&](ObservableThreadPoolExecutor& pool) {
            definitions =
                pool.map([&](const std::string& folder) { return load_definitions(folder); }, folders);
        });

    std::vector<GatheredRun> runs;
    for (auto& run : gathered) {
        if (run) runs.push_back(std::move(*run));
    }
    const auto message_ids = [](const GatheredRun& run) {
        std::vector<std::string> ids;
        for (const AnyMessage& message : run.messages) ids.push_back(message.base().message_id.str());
        return ids;
    };
    std::sort(runs.begin(), runs.end(), [&](const GatheredRun& a, const GatheredRun& b) {
        return std::forward_as_tuple(a.run_time, a.run_id.str(), message_ids(a)) <
               std::forward_as_tuple(b.run_time, b.run_id.str(), message_ids(b));
    });

    std::vector<AnyMessage> messages;
    for (std::size_t index = 0; index < folders.size(); ++index) {
        if (!definitions[index]) continue;
        ChecksDefinedRunnerMessage defined{.user_message_id = AgentMessageID(last_part(folders[index]))};
        for (const Check& check : *definitions[index]) defined.check_by_name.emplace(check.name, check);
        messages.emplace_back(std::move(defined));
    }
    for (GatheredRun& run : runs) {
        for (AnyMessage& message : run.messages) messages.push_back(std::move(message));
    }
    publish(messages);
}

void CheckProcessController::run_pending_checks(const SnapshotByMessageID& snapshot_by_user_input_message_id,
                                                bool is_next_message_in_progress,
                                                const SecretsByName& secrets) {
    if (!is_enabled()) return;
    std::vector<std::string> pending;
    for (const std::string& folder : definition_folders()) {
        try {
            if (strip_whitespace(environment_->read_file(fmt::format("{}/{}", folder, kRunPendingFile))) ==
                "True")
                pending.push_back(folder);
        } catch (const FileNotFoundError&) {
        }
    }
    if (pending.empty()) return;
    wait_for_restore();
    for (const std::string& folder : pending) {
        const AgentMessageID user_message_id(check_process_controller_detail::last_part(folder));
        const std::optional<std::vector<Check>> definitions = load_definitions(folder);
        if (!definitions) continue;
        TurnChecks checks;
        for (const Check& check : *definitions)
            checks.emplace_back(check, location(user_message_id, check.name));
        std::optional<ImageTypes> snapshot;
        if (const auto found = snapshot_by_user_input_message_id.find(user_message_id);
            found != snapshot_by_user_input_message_id.end())
            snapshot = found->second;
        run_checks_for_turn(checks, true, is_next_message_in_progress, snapshot, secrets);
    }
}

void CheckProcessController::on_persistent_user_message() {
    for (auto it = runs_.begin(); it != runs_.end();) {
        const Check& check = it->second->check();
        if (check.is_forked || check.is_local_concurrency_allowed) {
            ++it;
            continue;
        }
        it->second->stop(CheckFinishedReason::INTERRUPTED);
        it = runs_.erase(it);
    }
}

TurnChecks CheckProcessController::define_checks_for_turn(
    const AgentMessageID& current_user_message_id,
    const std::vector<AnyMessage>& persistent_message_history) {
    if (!is_enabled()) return {};
    wait_for_restore();
    const LoadedChecks loaded = load_checks_from_environment(
        *environment_, services_.settings.IS_TELVO_VERIFY_CHECK_ENABLED, current_verifier_run_frequency());
    TurnChecks checks;
    for (const Check& check : loaded.checks)
        checks.emplace_back(check, location(current_user_message_id, check.name));
    const std::string message_folder = location(current_user_message_id, "").message_folder();

    std::string conversation;
    for (const AnyMessage& message : persistent_message_history)
        conversation += model_dump_json(message) + "\n";
    environment_->write_file(fmt::format("{}/{}", message_folder, kConversationFile), conversation);

    ChecksDefinedRunnerMessage defined{.user_message_id = current_user_message_id};
    if (!checks.empty()) {
        json::Json definitions = json::Json::object();
        for (const auto& [check, check_location] : checks) {
            definitions[check.name] = model_dump(check);
            defined.check_by_name.emplace(check.name, check);
        }
        environment_->write_file(fmt::format("{}/{}", message_folder, kChecksDefinitionsFile),
                                 definitions.dump() + "\n");
    }
    publish({AnyMessage(std::move(defined))});
    if (!checks.empty()) {
        const bool is_automatic =
            services_.config_service->get_user_config().verifier_run_frequency == "auto";
        environment_->write_file(fmt::format("{}/{}", message_folder, kRunPendingFile),
                                 is_automatic ? "True" : "False");
    }
    return checks;
}

void CheckProcessController::run_checks_for_turn(const TurnChecks& checks, bool is_agent_turn_finished,
                                                 bool is_next_message_in_progress,
                                                 const std::optional<ImageTypes>& snapshot,
                                                 const SecretsByName& secrets) {
    if (!checks.empty()) {
        environment_->write_file(
            fmt::format("{}/{}", checks.front().second.message_folder(), kRunPendingFile), "False");
    }
    launch_for_trigger(checks, CheckTrigger::FILE_CHANGE, is_next_message_in_progress, snapshot, secrets);
    if (is_agent_turn_finished)
        launch_for_trigger(checks, CheckTrigger::AGENT_MESSAGE, is_next_message_in_progress, snapshot,
                           secrets);
}

void CheckProcessController::launch_for_trigger(const TurnChecks& checks, CheckTrigger trigger,
                                                bool is_next_message_in_progress,
                                                const std::optional<ImageTypes>& snapshot,
                                                const SecretsByName& secrets) {
    for (const auto& [check, check_location] : checks) {
        if (check.trigger != trigger) continue;
        // The agent already works on the next message and would change the live environment.
        if (is_next_message_in_progress && !check.is_forked && !check.is_local_concurrency_allowed) continue;
        launch(check, location(check_location.user_message_id, check.name), snapshot, secrets);
    }
}

void CheckProcessController::launch(const Check& check, const CheckRunOutputLocation& run_location,
                                    const std::optional<ImageTypes>& snapshot, const SecretsByName& secrets) {
    auto run =
        std::make_unique<CheckProcess>(check, run_location, snapshot, environment_->concurrency_group());
    run->start(environment_, secrets, run_services(), checks_info_);
    runs_.emplace(run_location.run_id, std::move(run));
}

void CheckProcessController::handle_message(const AnyMessage& message, const SecretsByName& secrets,
                                            const SnapshotByMessageID& snapshot_by_user_input_message_id) {
    wait_for_restore();
    std::optional<SerializedException> refusal;
    if (const auto* stop = message.get_if<StopCheckUserMessage>()) {
        if (stop->run_id) {
            if (const auto found = runs_.find(*stop->run_id); found != runs_.end()) {
                found->second->stop(CheckFinishedReason::STOPPED);
                runs_.erase(found);
            }
        }
    } else if (const auto* restart_message = message.get_if<RestartCheckUserMessage>()) {
        try {
            restart(*restart_message, secrets, snapshot_by_user_input_message_id);
        } catch (const RestartCheckError&) {
            refusal = SerializedException::build(std::current_exception());
        }
    } else {
        throw AssertionError(fmt::format("Not a check control message: {}", message.object_type()));
    }
    publish(
        {EphemeralRequestCompleteAgentMessage{.request_id = message.base().message_id, .error = refusal}});
}

void CheckProcessController::restart(const RestartCheckUserMessage& message, const SecretsByName& secrets,
                                     const SnapshotByMessageID& snapshot_by_user_input_message_id) {
    const std::string name = message.check_name.value_or("");
    // The name becomes a folder of the checks volume: only what a check name may be.
    if (!check_process_controller_detail::is_valid_check_name(name))
        throw RestartCheckError(fmt::format("Cannot restart check {}: not a check name", name));
    if (!message.user_message_id)
        throw RestartCheckError(fmt::format("Cannot restart check {}: no user message given", name));
    const AgentMessageID& user_message_id = *message.user_message_id;
    for (auto it = runs_.begin(); it != runs_.end();) {
        const CheckRunOutputLocation& run_location = it->second->output_location();
        if (run_location.check_name == name && run_location.user_message_id == user_message_id &&
            !it->second->is_finished_running()) {
            it->second->stop(CheckFinishedReason::STOPPED);
            it = runs_.erase(it);
        } else {
            ++it;
        }
    }
    const CheckRunOutputLocation run_location = location(user_message_id, name);
    const std::optional<std::vector<Check>> definitions = load_definitions(run_location.message_folder());
    const auto check = definitions ? std::find_if(definitions->begin(), definitions->end(),
                                                  [&](const Check& c) { return c.name == name; })
                                   : std::vector<Check>::const_iterator();
    if (!definitions || check == definitions->end())
        throw RestartCheckError(fmt::format("Cannot restart check {}: no previous check found", name));
    const auto snapshot = snapshot_by_user_input_message_id.find(user_message_id);
    if (snapshot == snapshot_by_user_input_message_id.end()) {
        throw RestartCheckError(fmt::format("Cannot restart check {}: {}", name,
                                            check->is_forked ? "no snapshot" : "outdated state"));
    }
    if (!check->outdated_reason.empty())
        throw RestartCheckError(fmt::format("Cannot restart check {}: {}", name, check->outdated_reason));
    launch(*check, run_location, snapshot->second, secrets);
}

}  // namespace drovanel
