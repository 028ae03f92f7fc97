#include "core/git/git.hpp"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "core/errors/assertion_error.hpp"
#include "core/http/http_client.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {
namespace git_detail {

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string strip(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return std::string(text.substr(first, last - first + 1));
}

std::string run_echoing(const std::vector<std::string>& command, const BlockingRunOptions& options) {
    std::fprintf(stderr, "Running command: %s\n", shell_join(command).c_str());
    std::string output;
    const FinishedProcess finished = run_streaming(
        command,
        [&](const std::string& line, bool) {
            std::fwrite(line.data(), 1, line.size(), stderr);
            output += line;
        },
        {.is_checked = false, .timeout = options.timeout, .cwd = options.cwd, .env = options.env});
    if (finished.returncode != 0) throw ProcessError(command, output, "", finished.returncode);
    return output;
}

// The folder that stands for `path`: a file's folder, else the path itself.
std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error) && !std::filesystem::is_directory(path, error)) {
        return path.parent_path();
    }
    return path;
}

std::filesystem::path checked_repo_root(const std::string& output) {
    std::filesystem::path root = strip(output);
    std::error_code error;
    if (!std::filesystem::is_directory(root, error)) {
        throw AssertionError(fmt::format("{} must be a directory", root.string()));
    }
    return root;
}

}  // namespace git_detail

ProcessEnv git_process_env() {
    ProcessEnv process_env = current_process_env();
    process_env["LC_ALL"] = "C";
    // gettext reads LANGUAGE before the locale; C in both keeps every message English.
    process_env["LANGUAGE"] = "C";
    return process_env;
}

bool is_path_in_git_repo(const std::filesystem::path& path) {
    const auto folder = git_detail::folder_of(path);
    const FinishedProcess finished =
        run_blocking({"git", "-C", folder.string(), "rev-parse", "--is-inside-work-tree"},
                     {.is_checked = false, .env = git_process_env()});
    if (finished.returncode != 0) return false;
    const std::string answer = git_detail::strip(finished.stdout);
    if (answer != "true" && answer != "false") {
        throw AssertionError(
            fmt::format("Unexpected answer of git rev-parse --is-inside-work-tree: {}", answer));
    }
    return answer == "true";
}

std::filesystem::path get_git_repo_root() {
    const FinishedProcess finished =
        run_blocking({"git", "rev-parse", "--show-toplevel"}, {.env = git_process_env()});
    return git_detail::checked_repo_root(finished.stdout);
}

std::filesystem::path get_git_repo_root_from_path(const std::filesystem::path& path) {
    const auto folder = git_detail::folder_of(path);
    const FinishedProcess finished = run_blocking(
        {"git", "-C", folder.string(), "rev-parse", "--show-toplevel"}, {.env = git_process_env()});
    return git_detail::checked_repo_root(finished.stdout);
}

std::string normalize_repo_url(std::string_view url) {
    std::string result(url);
    // scp-style address of the user git: git@host:org/repo.git -> https://host/org/repo.git
    if (result.starts_with("git@")) {
        for (char& c : result) {
            if (c == ':') c = '/';
        }
        result = "https://" + result.substr(4);
    }
    const std::size_t scheme_end = result.find("://");
    if (scheme_end != std::string::npos) {
        const std::size_t authority = scheme_end + 3;
        const std::size_t at = http::url_user_information_end(result, authority);
        if (at != std::string::npos) result.erase(authority, at + 1 - authority);
        return result;
    }
    // Another scp-style address ("user@host:path"): git reads it so when a colon comes before any slash.
    const std::size_t colon = result.find(':');
    const std::size_t slash = result.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
        const std::size_t at = http::scp_user_information_end(result);
        if (at != std::string::npos) result.erase(0, at + 1);
    }
    return result;
}

std::string get_repo_url_from_folder(const std::filesystem::path& repo_path) {
    const FinishedProcess finished =
        run_blocking({"git", "remote", "get-url", "origin"}, {.cwd = repo_path, .env = git_process_env()});
    return normalize_repo_url(git_detail::strip(finished.stdout));
}

std::filesystem::path get_repo_base_path() {
    // src/core/git/git.cpp -> src/core
    const std::filesystem::path library_folder = std::filesystem::path(__FILE__).parent_path().parent_path();
    try {
        return git_detail::strip(git_detail::run_echoing({"git", "rev-parse", "--show-toplevel"},
                                                         {.cwd = library_folder, .env = git_process_env()}));
    } catch (const ProcessError&) {
        const std::filesystem::path fallback = library_folder.parent_path().parent_path();
        std::error_code error;
        if (!std::filesystem::is_directory(fallback, error)) throw UnableToFindRepoBase();
        return fallback;
    }
}

std::string get_diff_without_index(std::string_view diff) {
    std::string result;
    std::size_t start = 0;
    while (start <= diff.size()) {
        std::size_t end = diff.find('\n', start);
        if (end == std::string_view::npos) end = diff.size();
        const std::string_view line = diff.substr(start, end - start);
        if (start != 0) result += '\n';
        result += line.starts_with("index ") ? std::string_view("index 0000000..0000000 100644") : line;
        start = end + 1;
    }
    return git_detail::strip(result);
}

bool is_diffs_without_index_equal(std::string_view diff_1, std::string_view diff_2) {
    return get_diff_without_index(diff_1) == get_diff_without_index(diff_2);
}

std::vector<std::string> get_lines_from_process(const std::string& shell_command, bool is_exit_code_validated,
                                                BlockingRunOptions options) {
    options.is_checked = false;
    // The shell itself sends its standard error to standard output, so both keep their order.
    const FinishedProcess finished = run_blocking({"sh", "-c", "exec 2>&1\n" + shell_command}, options);
    std::vector<std::string> lines;
    std::istringstream stream(finished.stdout);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    if (is_exit_code_validated && finished.returncode != 0) {
        std::string joined;
        for (std::size_t index = 0; index < lines.size(); ++index) {
            if (index > 0) joined += '\n';
            joined += lines[index];
        }
        throw AssertionError(
            fmt::format("command failed: {}\nwith output:\n{} with exit code {}", shell_command, joined,
                        finished.returncode ? std::to_string(*finished.returncode) : "None"));
    }
    return lines;
}

void copy_files_from_one_repo_to_another(const std::filesystem::path& src_repo_path,
                                         const std::filesystem::path& dst_repo_path,
                                         const std::vector<std::filesystem::path>& relative_file_paths) {
    for (const auto& relative_path : relative_file_paths) {
        const auto source = src_repo_path / relative_path;
        const auto destination = dst_repo_path / relative_path;
        std::filesystem::create_directories(destination.parent_path());
        copy_file_with_metadata(source, destination);
    }
}

}  // namespace drovanel
