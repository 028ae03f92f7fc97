// The two manual paths between a task and the user's repository, each against a bare baseline in the
// same run: a GET relayed through the gateway proxy (server, route, header filtering, client) against
// a direct `http::send` to the same loopback stand-in; and a transfer to local that fast-forwards
// (status reads of both repositories, the branch check, the pull) against a bare
// `git pull --ff-only` of the same repositories.
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "core/concurrency/concurrency_group.hpp"
#include "core/http/http_client.hpp"
#include "core/utils/files.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/http_client.hpp"
#include "test_support/http_stand_in.hpp"
#include "web/routes/manual_merge.hpp"
#include "web/server/application.hpp"
#include "web/server/http_server.hpp"
#include "web/server/routes.hpp"

namespace drovanel::manual_sync_bench {

struct Gateway {
    test::HttpStandIn stand_in;
    web::App app{"bench"};
    web::Application application{app, web::routes_in_match_order(), {}};
    std::optional<web::HttpServer> server;
    ConcurrencyGroup group{"gateway_bench"};

    Gateway() {
        stand_in.set_default_answer({.body = R"({"items":[1,2,3]})"});
        DrovanelSettings settings;
        settings.TELVO_GATEWAY_BASE_URL = stand_in.base_url() + "/api/v1/";
        app.providers.get_settings = [settings] { return settings; };
        server.emplace([this](const web::HttpRequest& request) { return application.handle(request); },
                       web::HttpServerOptions{.handler_threads = 2});
        group.enter();
        group.start_new_thread([this] { server->run(group); }, {.name = "http_server"});
    }
    ~Gateway() {
        server->stop();
        group.exit();
    }
};

void BM_GetThroughGateway(benchmark::State& state) {
    Gateway gateway;
    test::HttpClient client(gateway.server->port());
    for (auto _ : state) {
        const auto reply =
            client.send({.target = "/gateway/items?page=1", .headers = {{"Authorization", "Bearer t"}}});
        if (reply.status != 200) state.SkipWithError("the relay failed");
    }
    state.SetLabel("client -> server -> gateway_proxy -> stand-in");
}
// The stand-in keeps a thread per connection until it stops: a fixed count keeps them few.
BENCHMARK(BM_GetThroughGateway)->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(3);

void BM_DirectSendBaseline(benchmark::State& state) {
    test::HttpStandIn stand_in;
    stand_in.set_default_answer({.body = R"({"items":[1,2,3]})"});
    for (auto _ : state) {
        const auto response = http::send({.url = stand_in.base_url() + "/api/v1/items?page=1",
                                          .headers = {{"Authorization", "Bearer t"}}});
        if (response.status != 200) state.SkipWithError("the call failed");
    }
    state.SetLabel("http::send -> stand-in");
}
BENCHMARK(BM_DirectSendBaseline)->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(3);

// An agent repository one commit ahead of the user's clone; each iteration puts the clone back.
struct Repositories {
    TemporaryFolder folder;
    std::filesystem::path agent = folder.path() / "agent";
    std::filesystem::path user = folder.path() / "user";
    std::string behind;

    Repositories() {
        test::isolate_git_config();
        std::filesystem::create_directories(agent);
        test::git(agent, {"init", "-q", "-b", "main"});
        for (const auto& repo : {agent}) {
            test::git(repo, {"config", "user.email", "dev@example.com"});
            test::git(repo, {"config", "user.name", "Dev"});
        }
        test::write_text(agent / "a.txt", "one\n");
        test::git(agent, {"add", "-A"});
        test::git(agent, {"commit", "-q", "-m", "first"});
        test::git(agent, {"checkout", "-q", "-b", "drovanel/task"});
        test::git(folder.path(), {"clone", "-q", "--branch", "main", agent.string(), user.string()});
        behind = test::git_line(user, {"rev-parse", "HEAD"});
        test::write_text(agent / "b.txt", "two\n");
        test::git(agent, {"add", "-A"});
        test::git(agent, {"commit", "-q", "-m", "second"});
    }
    void reset() const { test::git(user, {"reset", "-q", "--hard", behind}); }
};

void BM_TransferToLocalFastForward(benchmark::State& state) {
    Repositories repos;
    ConcurrencyGroup group("transfer_bench");
    group.run([&](ConcurrencyGroup& threads) {
        const LocalReadOnlyGitRepo task_repo(repos.agent, threads);
        const LocalWritableGitRepo user_repo(repos.user, threads);
        web::TransferFromTaskToLocalRequest request;
        request.target_local_branch = "main";
        request.assumptions.local_branch = "main";
        for (auto _ : state) {
            state.PauseTiming();
            repos.reset();
            state.ResumeTiming();
            const auto response = web::transfer_to_local(
                request, task_repo, "drovanel/task", [](const std::string&) {},
                [&](const auto& body) { return body(user_repo); });
            if (response.reached_operation_or_failure_label != "LOCAL_BRANCH_FAST_FORWARDED")
                state.SkipWithError("no fast-forward");
        }
    });
    state.SetLabel("status of both, branch check, git pull --ff-only");
}
BENCHMARK(BM_TransferToLocalFastForward)->Unit(benchmark::kMillisecond);

void BM_BarePullBaseline(benchmark::State& state) {
    Repositories repos;
    for (auto _ : state) {
        state.PauseTiming();
        repos.reset();
        state.ResumeTiming();
        test::git(repos.user, {"pull", "-q", "--ff-only", repos.agent.string(), "refs/heads/drovanel/task"});
    }
    state.SetLabel("git pull --ff-only");
}
BENCHMARK(BM_BarePullBaseline)->Unit(benchmark::kMillisecond);

}  // namespace drovanel::manual_sync_bench
