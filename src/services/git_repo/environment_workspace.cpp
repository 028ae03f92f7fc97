#include "services/git_repo/environment_workspace.hpp"

#include <utility>

#include "core/errors/errors.hpp"
#include "core/git/git.hpp"
#include "core/log/log.hpp"
#include "interfaces/environments/environment.hpp"
#include "services/git_repo/git_command.hpp"

namespace drovanel {

EnvironmentWorkspace::EnvironmentWorkspace(Environment& environment, std::string git)
    : environment_(&environment), git_(std::move(git)) {}

std::string EnvironmentWorkspace::run_command(const std::vector<std::string>& command,
                                              const RunCommandOptions& options) const {
    const std::string folder =
        options.cwd ? options.cwd->generic_string() : environment_->get_workspace_path();
    const FinishedProcess finished = environment_->run_process_to_completion(
        command,
        {.is_checked = false,
         .cwd = folder,
         .secrets = git_environment_variables(options.secrets.value_or(std::map<std::string, Secret>{}))});
    const int returncode = finished.returncode.value_or(-1);
    if (options.is_checked && returncode != 0) {
        RunCommandError failure(command, finished.stdout, finished.stderr, returncode, folder);
        if (options.is_error_logged) log::error("{}", failure.what());
        throw failure;
    }
    return finished.stdout;
}

std::string EnvironmentWorkspace::run_git(const std::vector<std::string>& arguments,
                                          const RunGitOptions& options) const {
    std::vector<std::string> command{git_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string output =
        options.retry_on_git_lock_error
            ? run_command_with_retry_on_git_lock_error(*this, command, options.is_checked,
                                                       options.is_error_logged, options.cwd)
            : run_command(command, {.is_checked = options.is_checked,
                                    .cwd = options.cwd,
                                    .is_error_logged = options.is_error_logged});
    return options.is_stripped ? git_detail::strip(output) : output;
}

std::string EnvironmentWorkspace::path_in_environment(const std::filesystem::path& relative_path,
                                                      const std::optional<std::filesystem::path>& cwd) const {
    const std::filesystem::path folder =
        cwd.value_or(std::filesystem::path(environment_->get_workspace_path()));
    return (folder / relative_path).generic_string();
}

void EnvironmentWorkspace::write_file(const std::filesystem::path& relative_path,
                                      const std::optional<std::string>& content,
                                      const WriteFileOptions& options) const {
    if (!content) {
        delete_file(relative_path, options.cwd);
        return;
    }
    const bool is_appended = options.mode == "a" || options.mode == "ab";
    if (!is_appended && options.mode != "w" && options.mode != "wb") {
        throw ValueError("Unsupported file mode for writing: " + options.mode);
    }
    const std::string path = path_in_environment(relative_path, options.cwd);
    // Commands take the path relative to their folder: a local environment maps only the folder.
    if (options.mkdir_if_missing && relative_path.has_parent_path()) {
        run_command({"mkdir", "-p", "--", relative_path.parent_path().generic_string()},
                    {.cwd = options.cwd});
    }
    environment_->write_file(path, *content, is_appended ? FileWriteMode::APPEND : FileWriteMode::REPLACE);
}

std::string EnvironmentWorkspace::read_file(const std::filesystem::path& relative_path,
                                            const ReadFileOptions& options) const {
    return environment_->read_file(path_in_environment(relative_path, options.cwd));
}

void EnvironmentWorkspace::delete_file(const std::filesystem::path& relative_path,
                                       const std::optional<std::filesystem::path>& cwd) const {
    // "--": a name beginning with "-" stays a name.
    run_command({"rm", "--", relative_path.generic_string()}, {.cwd = cwd});
}

}  // namespace drovanel
