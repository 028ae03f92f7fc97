// The tool checks against stand-in programs on a temporary search path, and the exit code of failed
// checks as a child process sees it.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "startup/startup_checks.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::startup_checks_itest {

using namespace std::chrono_literals;

// Replaces PATH while it lives.
class ScopedPath {
  public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_) {
            setenv("PATH", old_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

  private:
    std::optional<std::string> old_;
};

void write_program(const std::filesystem::path& path, const std::string& body, bool is_executable = true) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), is_executable ? 0755 : 0644);
}

TEST(StartupChecksItest, DockerInstalledAndRunning) {
    struct Row {
        std::string label;
        std::optional<std::string> docker;  // the stand-in's script; none: no docker on the path
        bool is_executable;
        bool expected_installed;
        bool expected_running;
    };
    const std::vector<Row> rows = {
        {"daemon answers", "[ \"$1\" = ps ] && exit 0; exit 2", true, true, true},
        {"daemon stopped", "echo 'Cannot connect to the Docker daemon' >&2; exit 1", true, true, false},
        {"daemon hangs", "exec /bin/sleep 600", true, true, false},
        {"no docker", std::nullopt, true, false, false},
        {"docker not executable", "exit 0", false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDir bin;
        if (row.docker) write_program(bin.path() / "docker", *row.docker, row.is_executable);
        ScopedPath path(bin.path().string());
        EXPECT_EQ(check_docker_installed(), row.expected_installed);
        ConcurrencyGroup group("startup_checks");
        const auto started = std::chrono::steady_clock::now();
        group.run([&](ConcurrencyGroup& checks) {
            EXPECT_EQ(check_docker_running(checks, Seconds(0.5)), row.expected_running);
        });
        // A hanging daemon is abandoned at the time-out, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
}

TEST(StartupChecksItest, GitIsLookedForOnThePath) {
    test::TempDir with_tools;
    test::TempDir empty;
    write_program(with_tools.path() / "git", "exit 0");
    std::filesystem::create_directory(empty.path() / "git");  // a folder is no program
    {
        ScopedPath path(empty.path().string() + "::" + with_tools.path().string());
        EXPECT_TRUE(check_git_installed());
    }
    {
        ScopedPath path(empty.path().string());
        EXPECT_FALSE(check_git_installed());
    }
}

TEST(StartupChecksItest, TheSyncToolsAreUnison252AndRsync) {
    struct Row {
        std::string label;
        std::optional<std::string> unison;
        bool has_rsync;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"unison 2.52 and rsync", "echo 'unison version 2.52.1 (ocaml 4.13.1)'", true, true},
        {"another unison release", "echo 'unison version 2.53.3 (ocaml 4.14.1)'", true, false},
        {"a unison that fails", "exit 1", true, false},
        {"no rsync", "echo 'unison version 2.52.1 (ocaml 4.13.1)'", false, false},
        {"no unison", std::nullopt, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDir bin;
        if (row.unison) write_program(bin.path() / "unison", *row.unison);
        if (row.has_rsync) write_program(bin.path() / "rsync", "exit 0");
        ScopedPath path(bin.path().string());
        ConcurrencyGroup group("startup_checks");
        group.run(
            [&](ConcurrencyGroup& checks) { EXPECT_EQ(check_is_mutagen_installed(checks), row.expected); });
    }
}

TEST(StartupChecksItest, AnthropicKeyIsReadFromTheEnvironment) {
    const char* old = std::getenv("ANTHROPIC_API_KEY");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    unsetenv("ANTHROPIC_API_KEY");
    EXPECT_FALSE(check_anthropic_api_key());
    setenv("ANTHROPIC_API_KEY", "sk-ant-api03-abc", 1);
    EXPECT_TRUE(check_anthropic_api_key());
    setenv("ANTHROPIC_API_KEY", "not-a-key", 1);
    EXPECT_FALSE(check_anthropic_api_key());
    if (saved) {
        setenv("ANTHROPIC_API_KEY", saved->c_str(), 1);
    } else {
        unsetenv("ANTHROPIC_API_KEY");
    }
}

TEST(StartupChecksItest, FailedChecksEndTheProcessWithExitCode78) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<CheckResult> results = {
        {.name = "docker_installed", .passed = false, .error_message = "Please install Docker first"},
        {.name = "git_installed", .passed = true, .error_message = "Please install git first"},
        {.name = "email", .passed = false, .error_message = "Please give a valid e-mail address"},
    };
    EXPECT_EXIT(handle_check_results_cli(results), ::testing::ExitedWithCode(78),
                "Please install Docker first.*Please give a valid e-mail address.*onboarding guidelines: "
                "https://drovanel.dev/docs/onboarding");
}

}  // namespace drovanel::startup_checks_itest
