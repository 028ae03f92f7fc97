// Status of a small repository (50 tracked files, 5 changed, 2 untracked) through the repository
// service (project lock, handle, one git process, three state-file tests), beside the bare run of
// the same git command through the same process runner. BM_ServiceStatus/BM_BareStatus is what the
// service adds.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/object_ids.hpp"
#include "core/log/log.hpp"
#include "core/processes/running_process.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/git_repo/git_command.hpp"

namespace drovanel::git_repo_status_bench {

namespace fs = std::filesystem;

class RepoFixture {
  public:
    RepoFixture() {
        std::string pattern = (fs::temp_directory_path() / "drovanel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder_ = pattern;
        ::setenv("DROVANEL_FOLDER", (folder_ / "data").c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        log::remove_sink(log::kDefaultConsoleSinkId);
        repo_ = folder_ / "repo";
        fs::create_directories(repo_);
        git({"init", "-q", "-b", "main"});
        git({"config", "user.name", "Bench"});
        git({"config", "user.email", "bench@example.com"});
        for (int i = 0; i < 50; ++i) write("src/file" + std::to_string(i) + ".txt", "line\n");
        git({"add", "."});
        git({"commit", "-q", "-m", "files"});
        for (int i = 0; i < 5; ++i) write("src/file" + std::to_string(i) + ".txt", "changed\n");
        write("new1.txt", "x\n");
        write("new2.txt", "y\n");
        group_->enter();
    }
    ~RepoFixture() {
        group_->exit();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const fs::path& repo() const { return repo_; }
    ConcurrencyGroup& group() { return *group_; }
    DefaultGitRepoService& service() { return service_; }
    GitRepoProject project() const {
        return {.object_id = project_id_, .user_git_repo_url = "file://" + repo_.string()};
    }

  private:
    void git(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"git", "-C", repo_.string()});
        run_blocking(arguments);
    }
    void write(const std::string& relative, const std::string& text) {
        fs::create_directories((repo_ / relative).parent_path());
        std::ofstream(repo_ / relative) << text;
    }

    fs::path folder_;
    fs::path repo_;
    std::shared_ptr<ConcurrencyGroup> group_ = std::make_shared<ConcurrencyGroup>("git_repo_status_bench");
    DefaultGitRepoService service_{group_};
    ProjectID project_id_;
};

RepoFixture& fixture() {
    static RepoFixture instance;
    return instance;
}

void BM_BareStatus(benchmark::State& state) {
    RepoFixture& f = fixture();
    const std::vector<std::string> command{"git", "status", "--porcelain=v1", "-z"};
    const ProcessEnv process_env = git_command_process_env();
    for (auto _ : state) {
        auto finished = f.group().run_process_to_completion(command, {.cwd = f.repo(), .env = process_env});
        benchmark::DoNotOptimize(finished.stdout);
    }
}
BENCHMARK(BM_BareStatus)->Unit(benchmark::kMillisecond);

void BM_ServiceStatus(benchmark::State& state) {
    RepoFixture& f = fixture();
    const GitRepoProject project = f.project();
    for (auto _ : state) {
        const GitRepoStatus status = f.service().open_local_user_git_repo_for_read(
            project, [](ReadOnlyGitRepo& repo) { return repo.get_current_status(); });
        if (status.files.unstaged != 5) state.SkipWithError("wrong status");
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_ServiceStatus)->Unit(benchmark::kMillisecond);

}  // namespace drovanel::git_repo_status_bench
