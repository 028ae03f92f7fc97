#pragma once

// A repository folder on this machine as a computing environment, and its writable variant that
// puts the folder back as it found it.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/git/computing_environment.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel {

// The extension of this library's own source files: the default of `get_all_files_by_extension`.
inline constexpr std::string_view kOwnSourceExtension = ".cpp";

struct ConfigureGitOptions {
    std::optional<std::string> git_user_name;
    std::optional<std::string> git_user_email;
    std::string initial_commit_message = "initial commit";
    // Remove an existing .git first.
    bool is_recreating = false;
};

class LocalGitRepo : public ComputingEnvironment {
  public:
    explicit LocalGitRepo(std::filesystem::path base_path) : base_path_(std::move(base_path)) {}

    // A repository on the work-tree root of the current folder.
    static LocalGitRepo build_from_cwd();

    const std::filesystem::path& base_path() const { return base_path_; }

    // Commands run in the C locale with our environment, or, when secrets are given, with exactly those
    // variables. Their values never reach a log line.
    std::string run_command(const std::vector<std::string>& command,
                            const RunCommandOptions& options = {}) const override;
    std::string run_git(const std::vector<std::string>& arguments,
                        const RunGitOptions& options = {}) const override;
    void write_file(const std::filesystem::path& relative_path, const std::optional<std::string>& content,
                    const WriteFileOptions& options = {}) const override;
    std::string read_file(const std::filesystem::path& relative_path,
                          const ReadFileOptions& options = {}) const override;
    // A missing file is an error.
    void delete_file(const std::filesystem::path& relative_path,
                     const std::optional<std::filesystem::path>& cwd = std::nullopt) const override;

    std::string head_hash() const { return get_head_hash(*this); }
    // Whether `<base_path>/.git` exists.
    bool is_git_repo() const;
    void assert_clean() const { assert_repo_is_clean(*this); }

    // git init, the user's name and e-mail when given, everything committed, the branch named "main".
    void configure_git(const ConfigureGitOptions& options = {}) const;

    // Commits everything (even nothing) as a temporary commit, tags it "<tag_prefix>/<hash>" and pushes
    // the tag to origin, then runs `body(hash)`. Afterwards, however the body ended, the commit is undone
    // with its changes kept in the work tree (the pushed tag stays). When HEAD is no longer the temporary
    // commit, nothing is reset and an AssertionError says so: undoing would drop another commit.
    template <class Body>
    decltype(auto) temporary_commit(std::string_view tag_prefix, std::string_view commit_message,
                                    Body&& body) const;

    // A copy of the folder tree without ".git" and ".gitsecret" entries, so the copy is no repository. An
    // existing destination is removed first when `exists_ok`, else a FileSystemError.
    LocalGitRepo copy_repo(const std::filesystem::path& new_repo_path, bool exists_ok = true) const;

    // Absolute paths of every file under the base folder whose name ends in `extension`.
    std::vector<std::filesystem::path> get_all_files_by_extension(
        std::string_view extension = kOwnSourceExtension) const;
    // Whether the file is among the repository's files with its own extension.
    bool is_path_in_repo(const std::filesystem::path& file_path) const;
    // The text of a file that exists and is in the repository (a relative path is taken under the base
    // folder); AssertionError otherwise.
    std::string safely_read_file_from_repo(const std::filesystem::path& file_path) const;

  protected:
    // The file's absolute path after the existence and membership checks of `safely_read_file_from_repo`.
    std::filesystem::path checked_repo_file(const std::filesystem::path& file_path) const;

  private:
    std::string begin_temporary_commit(std::string_view tag_prefix, std::string_view commit_message) const;
    void end_temporary_commit(const std::string& temporary_hash) const;

    std::filesystem::path base_path_;
};

// A repository that can be changed and put back: on construction it records HEAD and commits any
// uncommitted work as a stash commit; `run` checks the starting state, runs the body and always resets.
class WritableLocalGitRepo : public LocalGitRepo {
  public:
    WritableLocalGitRepo(std::filesystem::path base_path, std::string initial_git_hash,
                         std::optional<std::string> stash_git_hash)
        : LocalGitRepo(std::move(base_path)),
          initial_git_hash_(std::move(initial_git_hash)),
          stash_git_hash_(std::move(stash_git_hash)) {}

    // Records HEAD; when the tree is dirty (untracked files count), commits everything with the message
    // "stashing uncommited and untracked changes" and records that commit as the stash.
    static WritableLocalGitRepo build_from_repo(const LocalGitRepo& repo);

    const std::string& initial_git_hash() const { return initial_git_hash_; }
    const std::optional<std::string>& stash_git_hash() const { return stash_git_hash_; }

    // Checks that HEAD is at the stash commit (or the initial one without a stash), that the folder is
    // a repository and that the tree is clean; runs `body(*this)`; then resets, however the body ended.
    template <class Body>
    decltype(auto) run(Body&& body) const;

    // Back to the initial commit with the stashed changes as unstaged changes (or a clean tree when
    // there was no stash). Fails when HEAD is not back at the initial commit, or when anything but the
    // stashed changes is left: with a stash nothing may be staged, without one the tree must be clean.
    void reset() const;

    // Writes the text to a file that exists and is in the repository, and stages it.
    void apply_change_to_file(const std::filesystem::path& file_path, const std::string& new_contents) const;

  private:
    void check_start() const;

    std::string initial_git_hash_;
    std::optional<std::string> stash_git_hash_;
};

namespace git_detail {

// Runs `body(args...)` and then `finish()`, whichever way the body ends. When both fail, the body's
// failure is the one raised and the finish's is logged.
template <class Body, class Finish, class... Args>
decltype(auto) run_then_finish(Body&& body, Finish&& finish, Args&&... args) {
    const auto finish_after_failure = [&] {
        try {
            finish();
        } catch (...) {
            log_exception(std::current_exception(), "Cleaning up after a failed block failed too");
        }
    };
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, Args&...>>) {
        try {
            body(args...);
        } catch (...) {
            finish_after_failure();
            throw;
        }
        finish();
    } else {
        decltype(auto) result = [&]() -> decltype(auto) {
            try {
                return body(args...);
            } catch (...) {
                finish_after_failure();
                throw;
            }
        }();
        finish();
        return result;
    }
}

}  // namespace git_detail

template <class Body>
decltype(auto) LocalGitRepo::temporary_commit(std::string_view tag_prefix, std::string_view commit_message,
                                              Body&& body) const {
    const std::string temporary_hash = begin_temporary_commit(tag_prefix, commit_message);
    return git_detail::run_then_finish(
        std::forward<Body>(body), [&] { end_temporary_commit(temporary_hash); }, temporary_hash);
}

template <class Body>
decltype(auto) WritableLocalGitRepo::run(Body&& body) const {
    check_start();
    return git_detail::run_then_finish(
        std::forward<Body>(body), [&] { reset(); }, *this);
}

}  // namespace drovanel
