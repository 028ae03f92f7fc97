#include "agents/common/artifacts.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <utility>

#include <boost/describe/enum_to_string.hpp>

#include "agents/common/agent_constants.hpp"
#include "agents/common/agent_warnings.hpp"
#include "agents/common/state_files.hpp"
#include "core/concurrency/thread_pool.hpp"
#include "core/git/git_helpers.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/claude_code/stream_json.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "services/git_repo/environment_workspace.hpp"
#include "services/git_repo/git_command.hpp"

namespace drovanel {
namespace artifacts_detail {

// git's exit codes that a diff command may end with: 1 says that there were differences, and 123 is
// xargs saying that some of its git calls did (each untracked file is one).
constexpr std::array<int, 3> kAcceptedDiffExitCodes = {0, 1, 123};
// How much of a command's output an error or warning quotes.
constexpr std::size_t kQuotedOutputCharacters = 1000;
constexpr std::size_t kDiffCommandWorkers = 3;

// The git commands whose results move a branch, and so change the diff.
constexpr std::array<std::string_view, 8> kBranchChangingGitCommands = {
    "git commit", "git reset", "git revert", "git checkout",
    "git switch", "git merge", "git rebase", "git cherry-pick"};

std::string first_characters(std::string_view text) {
    return std::string(text.substr(0, code_point_offset(text, kQuotedOutputCharacters)));
}

std::string artifact_file_text(const ArtifactUnion& artifact) {
    // A diff may hold any bytes (a file in another encoding): they are replaced, never a failure.
    return model_dump(artifact).dump(2, ' ', false, json::Json::error_handler_t::replace);
}

std::string working_tree_diff_script(const std::string& base) {
    return "git --no-pager diff " + base +
           "; git ls-files --others --exclude-standard -z | xargs -0 -I {} git --no-pager diff --no-index -- "
           "/dev/null {}";
}

namespace {

std::string text_field(const json::Json& item, const char* key) {
    const auto found = item.find(key);
    if (found == item.end() || found->is_null()) return "";
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

template <class E>
E enum_field(const json::Json& item, const char* key, E missing) {
    const auto found = item.find(key);
    if (found == item.end() || found->is_null()) return missing;
    return model_load<E>(*found);
}

}  // namespace

TodoListArtifact build_plan_artifact(const std::optional<ToolInput>& tool_input) {
    TodoListArtifact plan;
    if (!tool_input || !tool_input->is_object()) return plan;
    const auto todos = tool_input->find("todos");
    if (todos == tool_input->end() || todos->is_null()) return plan;
    if (!todos->is_array()) throw ValueError("The todo list is not a list: " + todos->dump());
    for (const auto& item : *todos) {
        if (!item.is_object()) throw ValueError("A todo item is not an object: " + item.dump());
        plan.todos.push_back(TodoItem{
            .id = text_field(item, "id"),
            .content = text_field(item, "content"),
            .status = enum_field(item, "status", TodoStatus::PENDING),
            .priority = enum_field(item, "priority", TodoPriority::MEDIUM),
        });
    }
    return plan;
}

UsageArtifact build_usage_artifact(const std::optional<std::string>& token_and_cost_state) {
    UsageArtifact usage;
    if (!token_and_cost_state) return usage;
    const json::Json state = json::Json::parse(*token_and_cost_state, nullptr, false);
    const auto cost = state.is_object() ? state.find("cost_usd") : state.end();
    const auto tokens = state.is_object() ? state.find("tokens") : state.end();
    const bool is_cost_valid = state.is_object() && (cost == state.end() || cost->is_number());
    const bool is_tokens_valid = state.is_object() && (tokens == state.end() || tokens->is_number_integer());
    if (!is_cost_valid || !is_tokens_valid) {
        log::warning("Failed to parse token state file, resetting to zero");
        return usage;
    }
    if (cost != state.end()) usage.cost_usd_info = cost->get<double>();
    if (tokens != state.end()) usage.token_info = tokens->get<std::int64_t>();
    return usage;
}

namespace {

struct DiffCommandOutcome {
    std::string output;
    // "Received stderr ..." when the command printed to standard error and still succeeded.
    std::optional<std::string> stderr_warning;
};

DiffCommandOutcome run_diff_command(Environment& environment, const std::vector<std::string>& command,
                                    const std::string& error_text) {
    const auto [returncode, stdout, stderr] = run_git_command_in_environment(
        environment, command,
        {.is_checked = false, .timeout = DEFAULT_WAIT_TIMEOUT, .cwd = environment.get_workspace_path()});
    const std::string command_text = git_command_detail::command_list_text(command);
    if (std::ranges::find(kAcceptedDiffExitCodes, returncode) == kAcceptedDiffExitCodes.end()) {
        throw GitCommandFailure(
            fmt::format("{}\nreturncode: {}\nstderr: {}\nstdout: {}\ncommand: {}", error_text, returncode,
                        first_characters(stderr), first_characters(stdout), command_text),
            command, returncode, stdout, stderr);
    }
    DiffCommandOutcome outcome{.output = strip_whitespace(stdout)};
    if (!stderr.empty()) {
        outcome.stderr_warning =
            "Received stderr " + first_characters(stderr) + " from git command " + command_text;
    }
    return outcome;
}

DiffArtifact build_diff_artifact(Environment& environment, const std::string& source_branch,
                                 const TaskID& task_id, std::vector<AnyMessage>& warnings) {
    const std::string merge_base = get_merge_base(EnvironmentWorkspace(environment), source_branch, "HEAD");

    struct Job {
        std::vector<std::string> command;
        std::string error_text;
    };
    const std::array<Job, 3> jobs{{
        {{"git", "--no-pager", "diff", merge_base, "HEAD"},
         "Failed to get committed diff from " + source_branch + " to HEAD"},
        {{"bash", "-c", working_tree_diff_script("HEAD")}, "Failed to get uncommitted diff"},
        {{"bash", "-c", working_tree_diff_script(shell_quote(merge_base))}, "Failed to get complete diff"},
    }};
    std::vector<DiffCommandOutcome> outcomes;
    ObservableThreadPoolExecutor pool(
        environment.concurrency_group(),
        {.max_workers = kDiffCommandWorkers, .thread_name_prefix = "diff_artifact"});
    pool.run([&](ObservableThreadPoolExecutor& workers) {
        std::vector<std::future<DiffCommandOutcome>> futures;
        for (const auto& job : jobs) {
            futures.push_back(workers.submit(
                [&environment, &job] { return run_diff_command(environment, job.command, job.error_text); }));
        }
        // All three end before the pool's scope does, also when one failed.
        for (auto& future : futures) outcomes.push_back(future.get());
    });
    for (const auto& outcome : outcomes) {
        if (outcome.stderr_warning) {
            warnings.emplace_back(get_warning_message(*outcome.stderr_warning, nullptr, task_id));
        }
    }
    return DiffArtifact{
        .committed_diff = outcomes[0].output,
        .uncommitted_diff = outcomes[1].output,
        .complete_diff = outcomes[2].output,
    };
}

SuggestionsArtifact build_suggestions_artifact(const std::optional<ToolResultBlock>& tool_result) {
    if (!tool_result) throw ValueError("A suggestions artifact needs the tool's result");
    const auto* content = std::get_if<TelvoCLIToolContent>(&tool_result->content);
    if (content == nullptr) {
        throw TypeError("The result of tool " + tool_result->tool_name + " holds no code-check tool content");
    }
    return SuggestionsArtifact{.content = *content};
}

ArtifactUnion build_artifact(ArtifactType artifact_name, Environment& environment,
                             const std::string& source_branch, const TaskID& task_id,
                             const std::optional<ToolInput>& tool_input,
                             const std::optional<ToolResultBlock>& tool_result,
                             std::vector<AnyMessage>& warnings) {
    switch (artifact_name) {
        case ArtifactType::DIFF:
            return build_diff_artifact(environment, source_branch, task_id, warnings);
        case ArtifactType::PLAN:
            return build_plan_artifact(tool_input);
        case ArtifactType::SUGGESTIONS:
            return build_suggestions_artifact(tool_result);
        case ArtifactType::USAGE:
            return build_usage_artifact(get_state_file_contents(environment, TOKEN_AND_COST_STATE_FILE));
        default:
            throw IllegalOperationError(std::string("Unknown artifact name: ") +
                                        boost::describe::enum_to_string(artifact_name, "?"));
    }
}

}  // namespace
}  // namespace artifacts_detail

namespace artifacts_detail {
namespace {

// Writes what `build` makes as the artifact `artifact_name` and announces it; see
// get_file_artifact_messages for what becomes of a failure.
std::vector<AnyMessage> artifact_messages(
    ArtifactType artifact_name, Environment& environment, const TaskID& task_id,
    const std::function<ArtifactUnion(std::vector<AnyMessage>& warnings)>& build) {
    return log_runtime("get_file_artifact_messages", [&] {
        const std::string name = boost::describe::enum_to_string(artifact_name, "?");
        std::vector<AnyMessage> messages;
        try {
            const ArtifactUnion artifact = build(messages);
            const std::string path = environment.get_artifacts_path() + "/" + name + "-" + generate_id();
            // A write that does not land fails itself: no second exec looks for the file.
            environment.write_file(path, artifact_file_text(artifact));
            UpdatedArtifactAgentMessage update;
            update.artifact.name = name;
            update.artifact.url = "file://" + path;
            update.artifact.validate();
            messages.emplace_back(std::move(update));
        } catch (const TerminationRequest&) {
            throw;
        } catch (const BaseExceptionGroup&) {
            throw;
        } catch (const ProviderError&) {
            messages.emplace_back(get_warning_message(
                "Failed to fetch file artifact " + name + " because the environment is no longer available.",
                std::current_exception(), task_id));
        } catch (...) {
            log_exception(std::current_exception(), ExceptionPriority::MEDIUM_PRIORITY,
                          "Failed to create file artifact {artifact_name}", fmt::arg("artifact_name", name));
            messages.emplace_back(get_warning_message("Failed to create file artifact " + name,
                                                      std::current_exception(), task_id));
        }
        return messages;
    });
}

}  // namespace
}  // namespace artifacts_detail

std::vector<AnyMessage> get_file_artifact_messages(ArtifactType artifact_name, Environment& environment,
                                                   const std::string& source_branch, const TaskID& task_id,
                                                   const std::optional<ToolInput>& tool_input,
                                                   const std::optional<ToolResultBlock>& tool_result) {
    return artifacts_detail::artifact_messages(
        artifact_name, environment, task_id, [&](std::vector<AnyMessage>& warnings) {
            return artifacts_detail::build_artifact(artifact_name, environment, source_branch, task_id,
                                                    tool_input, tool_result, warnings);
        });
}

std::vector<AnyMessage> get_usage_artifact_messages(Environment& environment, const TaskID& task_id,
                                                    const std::optional<std::string>& token_and_cost_state) {
    return artifacts_detail::artifact_messages(
        ArtifactType::USAGE, environment, task_id, [&](std::vector<AnyMessage>& /*warnings*/) {
            return ArtifactUnion(artifacts_detail::build_usage_artifact(token_and_cost_state));
        });
}

bool should_send_diff_and_branch_name_artifacts(std::string_view tool_name, const ToolInput& tool_input) {
    log::info("Should send diff and branch name");
    if (std::ranges::find(FILE_CHANGE_TOOL_NAMES, tool_name) != FILE_CHANGE_TOOL_NAMES.end() ||
        tool_name == BASH_TOOL_NAME) {
        return true;
    }
    if (!tool_input.is_object()) return false;
    const auto command = tool_input.find("command");
    if (command == tool_input.end() || !command->is_string()) return false;
    const auto& text = command->get_ref<const std::string&>();
    return std::ranges::any_of(
        artifacts_detail::kBranchChangingGitCommands,
        [&](std::string_view git_command) { return text.find(git_command) != std::string::npos; });
}

bool should_send_plan_artifact(std::string_view tool_name) {
    return tool_name == TODO_WRITE_TOOL_NAME;
}

bool should_send_suggestions_artifact(std::string_view tool_name) {
    return std::ranges::any_of(TELVO_CLI_MCP_TOOL_PREFIXES, [&](std::string_view prefix) {
        return tool_name.starts_with(prefix) && tool_name.substr(prefix.size()).starts_with("__");
    });
}

}  // namespace drovanel
