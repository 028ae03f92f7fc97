#include "core/git/local_git_repo.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/git/git.hpp"
#include "core/http/http_client.hpp"
#include "core/log/log.hpp"
#include "core/processes/running_process.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/text/utf8.hpp"
#include "core/utils/files.hpp"
#include "core/utils/text.hpp"

namespace drovanel {
namespace local_git_repo_detail {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

[[noreturn]] void throw_file_error(const std::string& what, const std::filesystem::path& path,
                                   std::error_code code) {
    throw FileSystemError(fmt::format("{} {}: {}", what, path.string(), code.message()), code, path);
}

}  // namespace local_git_repo_detail

LocalGitRepo LocalGitRepo::build_from_cwd() {
    return LocalGitRepo(get_git_repo_root());
}

std::string LocalGitRepo::run_command(const std::vector<std::string>& command,
                                      const RunCommandOptions& options) const {
    const std::filesystem::path folder = options.cwd.value_or(base_path_);
    // Commands never carry tokens, but a URL with credentials must not reach a log line even so.
    const std::string command_string = http::redact_url_credentials(shell_join(command));
    log::trace("Running command: command_string={} from cwd={} check={} is_error_logged={}",
               quoted_literal(command_string), quoted_literal(folder.string()), options.is_checked,
               options.is_error_logged);

    ProcessEnv process_env;
    if (options.secrets) {
        for (const auto& [name, value] : *options.secrets) process_env.emplace(name, value.unwrap());
    } else {
        process_env = git_process_env();
    }
    const FinishedProcess finished =
        run_blocking(command, {.is_checked = false, .cwd = folder, .env = std::move(process_env)});

    // The runner has already replaced invalid bytes; a replacement character is the sign of it.
    if (finished.stdout.find(local_git_repo_detail::kReplacementCharacter) != std::string::npos) {
        log_exception(ValueError("Standard output is not valid UTF-8"),
                      "Command {} failed to decode stdout, replacing any invalid bytes which could lead to "
                      "problems later",
                      command_string);
    }

    const int returncode = finished.returncode.value_or(-1);
    if (options.is_checked && returncode != 0) {
        const std::string error_message = http::redact_url_credentials(
            fmt::format("command run from cwd={} failed with exit code {} and stdout:\n{}\nstderr:\n{}",
                        folder.string(), returncode, finished.stdout, finished.stderr));
        if (options.is_error_logged) {
            log::error("command attempted: '{}' from cwd={}\nerror message: {}", command_string,
                       folder.string(), error_message);
        }
        throw RunCommandError(command, finished.stdout, finished.stderr, returncode, folder);
    }
    return finished.stdout;
}

std::string LocalGitRepo::run_git(const std::vector<std::string>& arguments,
                                  const RunGitOptions& options) const {
    std::vector<std::string> command{"git"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output = options.retry_on_git_lock_error
                             ? run_command_with_retry_on_git_lock_error(*this, command, options.is_checked,
                                                                        options.is_error_logged, options.cwd)
                             : run_command(command, {.is_checked = options.is_checked,
                                                     .cwd = options.cwd,
                                                     .is_error_logged = options.is_error_logged});
    return options.is_stripped ? git_detail::strip(output) : output;
}

void LocalGitRepo::write_file(const std::filesystem::path& relative_path,
                              const std::optional<std::string>& content,
                              const WriteFileOptions& options) const {
    if (!content) {
        delete_file(relative_path, options.cwd);
        return;
    }
    const std::filesystem::path folder = options.cwd.value_or(base_path_);
    log::trace("writing to file {} in cwd {} with mode {}", relative_path.string(), folder.string(),
               options.mode);
    const bool is_appended = options.mode == "a" || options.mode == "ab";
    if (!is_appended && options.mode != "w" && options.mode != "wb") {
        throw ValueError("Unsupported file mode for writing: " + options.mode);
    }
    const std::filesystem::path path = folder / relative_path;
    if (options.mkdir_if_missing) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | (is_appended ? std::ios::app : std::ios::trunc));
    out << *content;
    out.close();
    if (!out) {
        local_git_repo_detail::throw_file_error("Could not write", path,
                                                std::error_code(errno, std::generic_category()));
    }
}

std::string LocalGitRepo::read_file(const std::filesystem::path& relative_path,
                                    const ReadFileOptions& options) const {
    const std::filesystem::path folder = options.cwd.value_or(base_path_);
    log::trace("reading file {} in cwd {} with mode {}", relative_path.string(), folder.string(),
               options.mode);
    if (options.mode != "r" && options.mode != "rb") {
        throw ValueError("Unsupported file mode for reading: " + options.mode);
    }
    const std::filesystem::path path = folder / relative_path;
    if (options.mkdir_if_missing) std::filesystem::create_directories(path.parent_path());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        local_git_repo_detail::throw_file_error("Could not read", path,
                                                std::error_code(errno, std::generic_category()));
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (options.mode == "r" && decode_utf8_lossy(content) != content) {
        throw ValueError(fmt::format("File {} is not valid UTF-8 text", path.string()));
    }
    return content;
}

void LocalGitRepo::delete_file(const std::filesystem::path& relative_path,
                               const std::optional<std::filesystem::path>& cwd) const {
    const std::filesystem::path folder = cwd.value_or(base_path_);
    log::trace("deleting the file {} in cwd {}", relative_path.string(), folder.string());
    const std::filesystem::path path = folder / relative_path;
    std::error_code error;
    if (!std::filesystem::remove(path, error)) {
        local_git_repo_detail::throw_file_error(
            "Could not delete", path,
            error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
    }
}

bool LocalGitRepo::is_git_repo() const {
    std::error_code error;
    return std::filesystem::exists(base_path_ / ".git", error);
}

void LocalGitRepo::configure_git(const ConfigureGitOptions& options) const {
    if (options.is_recreating && is_git_repo()) std::filesystem::remove_all(base_path_ / ".git");
    run_git({"init"});
    if (options.git_user_name) run_git({"config", "user.name", *options.git_user_name});
    if (options.git_user_email) run_git({"config", "user.email", *options.git_user_email});
    run_git({"add", "."});
    run_git({"commit", "-m", options.initial_commit_message});
    if (run_git({"symbolic-ref", "HEAD"}) != "refs/heads/main") run_git({"branch", "-m", "master", "main"});
}

std::string LocalGitRepo::begin_temporary_commit(std::string_view tag_prefix,
                                                 std::string_view commit_message) const {
    run_git({"commit", "-am", std::string(commit_message), "--allow-empty", "--no-verify"});
    const std::string temporary_hash = head_hash();
    const std::string tag = fmt::format("{}/{}", tag_prefix, temporary_hash);
    try {
        run_git({"tag", "--force", tag});
        run_git({"push", "origin", tag, "--no-verify"});
    } catch (...) {
        // A temporary commit whose tag could not be pushed is undone rather than left behind.
        try {
            end_temporary_commit(temporary_hash);
        } catch (...) {
            log_exception(std::current_exception(), "Could not undo the temporary commit {}", temporary_hash);
        }
        throw;
    }
    return temporary_hash;
}

void LocalGitRepo::end_temporary_commit(const std::string& temporary_hash) const {
    const std::string current_hash = head_hash();
    if (current_hash != temporary_hash) {
        throw AssertionError(
            fmt::format("Head hash has changed from {} to {} since the temporary commit was made. Giving up "
                        "on resetting git "
                        "state, please address this manually.",
                        temporary_hash, current_hash));
    }
    run_git({"reset", "HEAD~"});
}

LocalGitRepo LocalGitRepo::copy_repo(const std::filesystem::path& new_repo_path, bool exists_ok) const {
    if (std::filesystem::exists(new_repo_path)) {
        if (!exists_ok) {
            throw FileSystemError(
                fmt::format("{} already exists; pass exists_ok=true to replace it", new_repo_path.string()),
                std::make_error_code(std::errc::file_exists), new_repo_path);
        }
        std::filesystem::remove_all(new_repo_path);
    }
    copy_dir(base_path_, new_repo_path,
             {.ignore = [](const std::filesystem::path&, const std::vector<std::string>& names) {
                 std::vector<std::string> ignored;
                 std::copy_if(names.begin(), names.end(), std::back_inserter(ignored),
                              [](const std::string& name) { return name == ".git" || name == ".gitsecret"; });
                 return ignored;
             }});
    return LocalGitRepo(new_repo_path);
}

std::vector<std::filesystem::path> LocalGitRepo::get_all_files_by_extension(
    std::string_view extension) const {
    std::vector<std::filesystem::path> files;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::absolute(base_path_), options)) {
        std::error_code error;
        if (entry.is_regular_file(error) && entry.path().filename().string().ends_with(extension)) {
            files.push_back(entry.path().lexically_normal());
        }
    }
    return files;
}

bool LocalGitRepo::is_path_in_repo(const std::filesystem::path& file_path) const {
    const std::filesystem::path path =
        std::filesystem::absolute(file_path.is_relative() ? base_path_ / file_path : file_path)
            .lexically_normal();
    const auto files = get_all_files_by_extension(file_path.extension().string());
    return std::find(files.begin(), files.end(), path) != files.end();
}

std::filesystem::path LocalGitRepo::checked_repo_file(const std::filesystem::path& file_path) const {
    const std::filesystem::path path = file_path.is_relative() ? base_path_ / file_path : file_path;
    if (!std::filesystem::exists(path))
        throw AssertionError(fmt::format("File {} does not exist.", path.string()));
    if (!is_path_in_repo(path)) throw AssertionError(fmt::format("File {} is not in repo.", path.string()));
    return path;
}

std::string LocalGitRepo::safely_read_file_from_repo(const std::filesystem::path& file_path) const {
    const std::filesystem::path path = checked_repo_file(file_path);
    return read_file(path, {.mkdir_if_missing = false});
}

WritableLocalGitRepo WritableLocalGitRepo::build_from_repo(const LocalGitRepo& repo) {
    std::string initial_git_hash = repo.head_hash();
    std::optional<std::string> stash_git_hash;
    if (is_repo_dirty(repo)) {
        repo.run_git({"add", "."});
        stash_git_hash = make_commit(repo, "stashing uncommited and untracked changes");
    }
    return WritableLocalGitRepo(repo.base_path(), std::move(initial_git_hash), std::move(stash_git_hash));
}

void WritableLocalGitRepo::check_start() const {
    if (!is_git_repo()) throw AssertionError(base_path().string() + " is not a git repo");
    if (head_hash() != stash_git_hash_.value_or(initial_git_hash_)) {
        throw AssertionError("git repo is not currently at expected commit");
    }
    assert_clean();
}

void WritableLocalGitRepo::reset() const {
    run_git({"restore", "--staged", "."});
    run_git({"restore", "."});
    if (stash_git_hash_) {
        run_git({"reset", "--hard", *stash_git_hash_});
        run_git({"reset", "--soft", initial_git_hash_});
        run_git({"restore", "--staged", "."});
    } else {
        run_git({"reset", "--hard", initial_git_hash_});
        run_git({"clean", "-f"});
        run_git({"checkout", initial_git_hash_});
    }
    const std::string current_hash = head_hash();
    if (current_hash != initial_git_hash_) {
        throw AssertionError(
            fmt::format("base branch changed, current git hash ({}) != initial git hash ({})", current_hash,
                        initial_git_hash_));
    }
    if (!stash_git_hash_) {
        assert_clean();
        return;
    }
    // The stashed changes are back in the work tree on purpose; only the index must be clean.
    const std::string staged = run_git({"diff", "--cached", "--name-only"});
    if (!staged.empty()) {
        throw AssertionError("Changes are still staged after restoring the stashed changes:\n" + staged);
    }
}

void WritableLocalGitRepo::apply_change_to_file(const std::filesystem::path& file_path,
                                                const std::string& new_contents) const {
    const std::filesystem::path path = checked_repo_file(file_path);
    write_file(path, new_contents);
    run_git({"add", path.string()});
}

}  // namespace drovanel
