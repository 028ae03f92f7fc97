#pragma once

// Plain git helpers. git runs as a program with an argument vector, in the C locale so that its
// messages read the same whatever the user's language.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/processes/local_command.hpp"
#include "core/processes/running_process.hpp"

namespace drovanel {

// The library's own checkout could not be found.
class UnableToFindRepoBase : public Error {
  public:
    UnableToFindRepoBase() : Error("Unable to find the repository base") {}
};

// Our environment with LC_ALL=C and LANGUAGE=C: what every git command of ours runs with.
ProcessEnv git_process_env();

// Whether the path (a file stands for its folder) lies inside a git work tree. A folder that does
// not exist, or lies outside any repository or inside a bare one, gives false.
bool is_path_in_git_repo(const std::filesystem::path& path);

// The work-tree root of the current folder's repository; ProcessError outside any.
std::filesystem::path get_git_repo_root();
// The same for the repository holding `path` (a file stands for its folder).
std::filesystem::path get_git_repo_root_from_path(const std::filesystem::path& path);

// The URL of the remote "origin" of the repository at `repo_path`, as a URL that carries no
// credentials: an scp-style address of the user git ("git@host:org/repo.git") becomes
// "https://host/org/repo.git", and any user information before the host (a user, a password, a
// token) is removed. Throws ProcessError when there is no repository or no remote "origin".
std::string get_repo_url_from_folder(const std::filesystem::path& repo_path);
// The normalisation of `get_repo_url_from_folder` on its own.
std::string normalize_repo_url(std::string_view url);

// The work-tree root of the checkout this library was built from; when git cannot tell, the folder
// two levels above the library's folder; UnableToFindRepoBase when that does not exist either.
std::filesystem::path get_repo_base_path();

// Every "index ..." line of a diff replaced by "index 0000000..0000000 100644", the whole stripped, so
// that diffs differing only in blob hashes and modes compare equal.
std::string get_diff_without_index(std::string_view diff);
bool is_diffs_without_index_equal(std::string_view diff_1, std::string_view diff_2);

// Runs a shell line with standard error merged into standard output and returns the output's lines.
// With validation a non-zero exit is an AssertionError naming the command, the output and the code.
// `options.is_checked` is ignored.
std::vector<std::string> get_lines_from_process(const std::string& shell_command,
                                                bool is_exit_code_validated = true,
                                                BlockingRunOptions options = {});

// Copies each file (content, mode and times) to the same relative path under `dst_repo_path`,
// creating folders as needed.
void copy_files_from_one_repo_to_another(const std::filesystem::path& src_repo_path,
                                         const std::filesystem::path& dst_repo_path,
                                         const std::vector<std::filesystem::path>& relative_file_paths);

namespace git_detail {

// The text without white space at either end.
std::string strip(std::string_view text);
// Writes "Running command: <shell line>" to standard error, runs the command and copies its output
// (both streams) to standard error as it comes; returns the collected output, or throws ProcessError
// with it when the exit code is not 0.
std::string run_echoing(const std::vector<std::string>& command, const BlockingRunOptions& options = {});

}  // namespace git_detail

}  // namespace drovanel
