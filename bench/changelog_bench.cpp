// The changelog generator over a generated history of 300 merges into main between two bump
// merges, with GitLab and Linear served on loopback by stand-ins that answer at once, beside the
// bare `git log --merges` of the same range: BM_GenerateChangelog/BM_BareGitLogMerges is what
// reading each change's message and enriching it adds. Its counter "requests_per_change" is the
// services' requests for one change.
//
// A Notion page of 250 blocks through create_notion_changelog (the lookup, the creation and two
// appends) beside the same three bodies sent by bare curl processes to the same stand-in:
// BM_NotionPage/BM_BareCurlPage.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include "cli/maint/changelog/changelog_commands.hpp"
#include "cli/maint/changelog/notion_changelog.hpp"
#include "cli/maint/changelog/service_clients.hpp"
#include "core/git/local_git_repo.hpp"
#include "core/log/log.hpp"
#include "core/processes/running_process.hpp"
#include "test_support/http_stand_in.hpp"

namespace drovanel::changelog_bench {

namespace fs = std::filesystem;

constexpr int kMerges = 300;
constexpr std::string_view kMergeRequest =
    R"({"iid": 1, "title": "A change", "description": "Why", "author": {"username": "zoe"},)"
    R"( "assignees": [{"username": "adam"}], "reviewers": [{"username": "mia"}]})";
constexpr std::string_view kNotes = R"([{"body": "ok", "author": {"username": "mia"}, "system": false}])";
constexpr std::string_view kIssue =
    R"({"data": {"issue": {"title": "T", "description": "D", "url": "https://linear.example/CAP-1",)"
    R"( "assignee": {"name": "Adam"}, "labels": {"nodes": [{"name": "Feature"}]}, "attachments": {"nodes": []}}}})";

// One folder with the history, and the three stand-ins; the services' variables point at them.
class Fixture {
  public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "drovanel-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder_ = pattern;
        ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GITLAB_URL", gitlab.base_url().c_str(), 1);
        ::setenv("GITLAB_TOKEN", "bench-token", 1);
        ::setenv("LINEAR_API_URL", linear.base_url().c_str(), 1);
        ::setenv("LINEAR_API_KEY", "bench-key", 1);
        ::setenv("NOTION_API_URL", notion.base_url().c_str(), 1);
        ::setenv("NOTION_API_KEY", "bench-notion", 1);
        log::remove_sink(log::kDefaultConsoleSinkId);
        linear.set_default_answer({.body = std::string(kIssue)});
        build_history();
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path repo() const { return folder_ / "repo"; }
    fs::path output() const { return folder_ / "changes.jsonl"; }

    test::HttpStandIn gitlab;
    test::HttpStandIn linear;
    test::HttpStandIn notion;

  private:
    // The whole history in one `git fast-import` stream: a bump merge, 300 merges of a side branch
    // each, another bump merge.
    void build_history() {
        fs::create_directories(repo());
        run_blocking({"git", "-C", repo().string(), "init", "-q", "-b", "main"});
        std::string stream;
        int mark = 0;
        long time = 1767261600;
        const auto commit = [&](const std::string& ref, const std::string& message, int from, int merge) {
            ++mark;
            stream += fmt::format("commit {}\nmark :{}\ncommitter Bench <bench@example.com> {} +0000\n", ref,
                                  mark, time++);
            stream += fmt::format("data {}\n{}\n", message.size(), message);
            if (from > 0) stream += fmt::format("from :{}\n", from);
            if (merge > 0) stream += fmt::format("merge :{}\n", merge);
            stream += fmt::format("M 644 inline change-{}.txt\ndata 2\n{}\n\n", mark, mark % 10);
            return mark;
        };
        int main = commit("refs/heads/main", "first", 0, 0);
        const auto merge = [&](const std::string& branch, const std::string& body) {
            const int side = commit("refs/heads/" + branch, "Work on " + branch, main, 0);
            main = commit("refs/heads/main", fmt::format("Merge branch '{}' into 'main'\n\n{}", branch, body),
                          main, side);
        };
        merge("automated/bump-drovanel-v1.0.0", "");
        for (int i = 0; i < kMerges; ++i)
            merge(fmt::format("change-{}", i),
                  fmt::format("CAP-{} fixed\n\nSee merge request x/y!{}", i, i + 1));
        merge("automated/bump-drovanel-v1.0.1", "");
        const fs::path input = folder_ / "history.stream";
        std::ofstream(input, std::ios::binary) << stream;
        run_blocking(
            {"sh", "-c",
             fmt::format("git -C '{}' fast-import --quiet < '{}'", repo().string(), input.string())});
    }

    fs::path folder_;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_GenerateChangelog(benchmark::State& state) {
    Fixture& f = fixture();
    const maint::GitLabClient gitlab = maint::GitLabClient::from_environment();
    const LocalGitRepo repo(f.repo());
    const std::size_t before = f.gitlab.requests().size() + f.linear.requests().size();
    for (auto _ : state) {
        // Each change asks for its merge request, then its notes.
        for (int i = 0; i < kMerges + 1; ++i) {
            f.gitlab.script({.body = std::string(kMergeRequest)});
            f.gitlab.script({.body = std::string(kNotes)});
        }
        const int status = maint::generate_changelog(
            gitlab, repo,
            {.from_version = "1.0.0", .to_version = "1.0.1", .output = f.output(), .notion_database_id = ""});
        if (status != 0) state.SkipWithError("generate_changelog failed");
    }
    const double requests =
        static_cast<double>(f.gitlab.requests().size() + f.linear.requests().size() - before);
    // The bump merge at the end of the range is a change too, without a merge request.
    state.counters["requests_per_change"] =
        requests / static_cast<double>(state.iterations() * (kMerges + 1));
}
BENCHMARK(BM_GenerateChangelog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareGitLogMerges(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string first =
        run_blocking({"git", "-C", f.repo().string(), "rev-parse", "main~" + std::to_string(kMerges + 1)})
            .stdout;
    for (auto _ : state) {
        const auto run = run_blocking({"git", "-C", f.repo().string(), "log", "--merges",
                                       first.substr(0, first.size() - 1) + "..main"});
        benchmark::DoNotOptimize(run.stdout.size());
    }
}
BENCHMARK(BM_BareGitLogMerges)->Unit(benchmark::kMillisecond)->UseRealTime();

// 62 changes with a merge request title, author and description: 250 blocks.
std::vector<maint::MergeCommit> page_changes() {
    std::vector<maint::MergeCommit> commits;
    for (int i = 0; i < 62; ++i) {
        commits.push_back({.commit_hash = fmt::format("{:011}", i),
                           .mr_number = std::to_string(i),
                           .gitlab_url = "https://gitlab.example/mr/" + std::to_string(i),
                           .mr_title = "Change " + std::to_string(i),
                           .mr_description = "Why it changed",
                           .mr_author = "zoe"});
    }
    return commits;
}

constexpr std::string_view kEmptyQuery = R"({"object": "list", "results": []})";
constexpr std::string_view kPage = R"({"object": "page", "id": "be633bf1-dfa0-436d-b259-571129a590e5"})";

void BM_NotionPage(benchmark::State& state) {
    Fixture& f = fixture();
    const auto commits = page_changes();
    for (auto _ : state) {
        f.notion.script({.body = std::string(kEmptyQuery)});
        f.notion.script({.body = std::string(kPage)});
        if (!maint::create_notion_changelog(commits, "db", "1.0.0", "1.0.1", std::nullopt))
            state.SkipWithError("create_notion_changelog failed");
    }
}
BENCHMARK(BM_NotionPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three bodies create_notion_changelog sent (creation and two appends), each by one curl.
void BM_BareCurlPage(benchmark::State& state) {
    Fixture& f = fixture();
    f.notion.script({.body = std::string(kEmptyQuery)});
    f.notion.script({.body = std::string(kPage)});
    const std::size_t before = f.notion.requests().size();
    maint::create_notion_changelog(page_changes(), "db", "1.0.0", "1.0.1", std::nullopt);
    const auto sent = f.notion.requests();
    std::vector<std::pair<std::string, fs::path>> bodies;  // method and path, body file
    for (std::size_t i = before + 1; i < sent.size(); ++i) {
        const fs::path file = fixture().output().parent_path() / fmt::format("body-{}.json", i);
        std::ofstream(file, std::ios::binary) << sent[i].body;
        bodies.emplace_back(sent[i].method + " " + sent[i].target, file);
    }
    for (auto _ : state) {
        f.notion.script({.body = std::string(kPage)});
        for (const auto& [request, file] : bodies) {
            const std::string method = request.substr(0, request.find(' '));
            run_blocking({"curl", "-sS", "-o", "/dev/null", "-X", method, "-H",
                          "Authorization: Bearer bench-notion", "-H", "Content-Type: application/json", "-H",
                          "Notion-Version: 2022-06-28", "--data-binary", "@" + file.string(),
                          f.notion.base_url() + request.substr(request.find(' ') + 1)});
        }
    }
}
BENCHMARK(BM_BareCurlPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace drovanel::changelog_bench
