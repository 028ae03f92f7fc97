#include "services/git_repo/remote_git_repos.hpp"

#include <utility>

#include "core/errors/platform_errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/text/utf8.hpp"
#include "interfaces/environments/environment.hpp"
#include "services/git_repo/git_command.hpp"
#include "services/git_repo/git_repo_failures.hpp"

namespace drovanel {

namespace {

// For error texts: an environment need not have a repository URL.
std::optional<std::string> known_repo_url(const RemoteReadOnlyGitRepo& repo) {
    try {
        return repo.get_repo_url();
    } catch (const NotImplementedError&) {
        return std::nullopt;
    }
}

}  // namespace

std::filesystem::path RemoteReadOnlyGitRepo::get_repo_path() const {
    throw NotImplementedError("A repository inside an environment has no path on this machine");
}

std::string RemoteReadOnlyGitRepo::get_repo_url() const {
    return environment_->get_repo_url();
}

std::string RemoteReadOnlyGitRepo::get_internal_environment_path_str(
    const std::filesystem::path& repo_relative_path) const {
    const std::filesystem::path relative =
        confine_to_repo(repo_relative_path, known_repo_url(*this), "internal_path");
    return environment_->get_workspace_path() + "/" + relative.generic_string();
}

std::string RemoteReadOnlyGitRepo::run_git_unconverted(const std::vector<std::string>& args) const {
    std::vector<std::string> command{"git"};
    command.insert(command.end(), args.begin(), args.end());
    auto [returncode, stdout, stderr] = run_git_command_in_environment(
        *environment_, command, {.cwd = environment_->get_workspace_path(), .is_retry_safe = false});
    return std::move(stdout);
}

std::string RemoteReadOnlyGitRepo::run_git(const std::vector<std::string>& args) const {
    return run_git_for_repo(
        args,
        {.run = [&](const std::vector<std::string>& arguments) { return run_git_unconverted(arguments); },
         .repo_url = [&] { return get_repo_url(); }});
}

bool RemoteReadOnlyGitRepo::does_relative_file_exist(const std::filesystem::path& repo_relative_path) const {
    const std::string path = get_internal_environment_path_str(repo_relative_path);
    try {
        return environment_->exists(path);
    } catch (const FileNotFoundError&) {
        return false;
    }
}

std::optional<std::string> RemoteReadOnlyGitRepo::read_file(
    const std::filesystem::path& repo_relative_path) const {
    const std::string path = get_internal_environment_path_str(repo_relative_path);
    std::string text;
    try {
        text = environment_->read_file(path);
    } catch (const FileNotFoundError&) {
        log::trace("{} does not exist in the environment's repository", path);
        return std::nullopt;
    } catch (const IsADirectoryError&) {
        log::trace("{} is a folder in the environment's repository", path);
        return std::nullopt;
    }
    if (decode_utf8_lossy(text) != text) {
        // As for the local handle: a file that is not text reads as absent.
        log_exception(std::make_exception_ptr(ValueError("The file is not UTF-8 text: " + path)),
                      ExceptionPriority::LOW_PRIORITY, "Failed to read file from git repository");
        return std::nullopt;
    }
    return text;
}

}  // namespace drovanel
