#pragma once

// Real git repositories for tests, kept apart from the machine's own git configuration.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "core/processes/running_process.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

// Keeps the user's and the system's git configuration out of every git started by this process.
// Call before any thread starts (a test fixture's SetUpTestSuite). The global configuration is an
// empty file of this process, not /dev/null: a `git config --global` run by root would replace
// /dev/null with a regular file.
inline void isolate_git_config() {
    static const std::filesystem::path global = [] {
        auto path = temp_dir_parent() / ("drovanel-test-gitconfig-" + std::to_string(::getpid()));
        std::ofstream(path).flush();
        return path;
    }();
    // Registered once `global` is made, so that it runs before `global` is destroyed: handlers and
    // destructors run in the reverse order of their registration.
    static const bool is_removed_at_exit = std::atexit([] { std::filesystem::remove(global); }) == 0;
    (void)is_removed_at_exit;
    ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
}

// Sets environment variables until destroyed, then puts back what was there. Not for tests with threads.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> variables) {
        set(variables);
    }
    explicit ScopedEnvironment(const std::map<std::string, std::string>& variables) { set(variables); }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    template <class Variables>
    void set(const Variables& variables) {
        for (const auto& [name, value] : variables) {
            const char* previous = ::getenv(name.c_str());
            saved_.push_back({name, previous ? std::optional<std::string>(previous) : std::nullopt});
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// git's standard output for these arguments, run in `repo`; a failure throws ProcessError.
inline std::string git(const std::filesystem::path& repo, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"git", "-C", repo.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_blocking(command).stdout;
}

// The same without the final line end.
inline std::string git_line(const std::filesystem::path& repo, const std::vector<std::string>& arguments) {
    std::string output = git(repo, arguments);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh repository on branch "main" with a committer set up; with `is_committed` it holds one commit
// of "README.md".
inline void init_repo(const std::filesystem::path& repo, bool is_committed = true) {
    std::filesystem::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"config", "user.name", "Test User"});
    git(repo, {"config", "user.email", "test@example.com"});
    if (is_committed) {
        write_text(repo / "README.md", "hello\n");
        git(repo, {"add", "README.md"});
        git(repo, {"commit", "-q", "-m", "first"});
    }
}

// Commits, with whatever else the worktree holds, the repository's container definition: `image`
// run as its own user "drovanel", the user of the tests' images.
inline void commit_container_definition(const std::filesystem::path& repo, const std::string& image,
                                        const std::string& message = "definition") {
    write_text(repo / ".devcontainer" / "devcontainer.json",
               R"({"image": ")" + image + R"(", "containerUser": "drovanel"})");
    git(repo, {"add", "."});
    git(repo, {"commit", "-qm", message});
}

}  // namespace drovanel::test
