// Publishing a desktop package: `drovanel_release publish` (the packaging recipe, git, then its two
// uploads through aws to "latest" and "internal") against two bare `aws s3 cp` of the same file to the
// same store (s3rver on loopback, as in the tests): the wall-time ratio. Needs Debian's aws and the
// pinned just (scripts/just.sh).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log/log.hpp"
#include "core/processes/running_process.hpp"
#include "test_support/object_store.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::release_publish_bench {

namespace fs = std::filesystem;

class Fixture {
  public:
    Fixture() {
        log::remove_sink(log::kDefaultConsoleSinkId);
        store.start();
        const std::string just =
            run_blocking({"bash", std::string(DROVANEL_SOURCE_DIR) + "/scripts/just.sh", "path"}).stdout;
        const std::string path = just.substr(0, just.find('\n')) + "/bin:/usr/local/bin:/usr/bin:/bin";
        for (const auto& [name, value] : store.environment()) ::setenv(name.c_str(), value.c_str(), 1);
        const std::vector<std::pair<std::string, std::string>> variables{
            {"PATH", path},
            {"AWS_ENDPOINT_URL", store.endpoint()},
            {"AWS_DEFAULT_REGION", "us-east-1"},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_CONFIG_FILE", (folder.path() / "none").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (folder.path() / "none").string()},
            {"S3_BUCKET_RELEASES", "bench-releases"},
            {"S3_BUCKET_CHANNELS", "bench-channels"},
            {"GIT_CONFIG_GLOBAL", (folder.path() / "gitconfig").string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
        };
        for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
        for (const char* bucket : {"bench-releases", "bench-channels"})
            run_blocking(
                {"aws", "s3", "mb", std::string("s3://") + bucket, "--endpoint-url", store.endpoint()});
        fs::create_directories(repo());
        std::ofstream(repo() / "drovanel.toml") << "[project]\nversion = \"1.4.0\"\n";
        std::ofstream(repo() / "justfile") << "refresh:\n    @true\n\npkg:\n    @true\n";
        fs::create_directories(artifact().parent_path());
        std::ofstream dmg(artifact(), std::ios::binary);
        for (int i = 0; i < (8 << 20) / 8; ++i) dmg << "drovanel";
        dmg.close();
        for (const std::vector<std::string>& git :
             {std::vector<std::string>{"git", "init", "-q", "-b", "main"},
              {"git", "-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-q", "--allow-empty",
               "-m", "x"}})
            run_blocking(git, {.cwd = repo()});
    }

    fs::path repo() const { return folder.path() / "repo"; }
    fs::path artifact() const { return folder.path() / "dist" / "Drovanel.dmg"; }

    test::TempDir folder;
    test::ObjectStore store;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_Publish(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) run_blocking({DROVANEL_RELEASE_PROGRAM, "publish"}, {.cwd = f.repo()});
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareAwsCopies(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (const char* destination :
             {"s3://bench-releases/drovanel-1.4.0.dmg", "s3://bench-channels/internal/drovanel.dmg"})
            run_blocking({"aws", "s3", "cp", f.artifact().string(), destination, "--endpoint-url",
                          f.store.endpoint()});
    }
}
BENCHMARK(BM_BareAwsCopies)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace drovanel::release_publish_bench
