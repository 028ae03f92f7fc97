// Uploading image tarballs to an S3-compatible store (s3rver on loopback, as in the tests).
//
// BM_UploadFile/BM_BareCurlUpload: `upload_file` of a 200 MB file (its SHA-256, then the signed PUT
// streamed from the file) against bare `curl -T` of the same file, signed by curl with the hash given,
// to the same store: the throughput ratio. Counters: "peak_grown_bytes", how much this process grew at
// its peak during the upload (the stream keeps it flat in the file's size), and "curl_max_rss_bytes",
// bare curl's whole peak resident size.
//
// BM_PublishImageTarball/BM_BareSavePipe: publishing one image (untag, pull from a loopback registry,
// save, upload, checksum) against the bare pipeline `docker save IMAGE | curl -T -` of the same image:
// the wall-time ratio. Needs the tests' engine (DOCKER_HOST, DROVANEL_TEST_BASE_IMAGE) and Debian's
// docker-registry; skipped without them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/maint/images/image_publishing.hpp"
#include "cli/maint/images/object_storage.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/log/log.hpp"
#include "core/processes/running_process.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/image_registry.hpp"
#include "test_support/object_store.hpp"
#include "test_support/peak_memory.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::image_upload_bench {

namespace fs = std::filesystem;

using maint::StorageClient;

constexpr std::size_t kFileBytes = 200UL << 20;

class Fixture {
  public:
    Fixture() {
        log::remove_sink(log::kDefaultConsoleSinkId);
        store.start();
        // Bytes that do not compress, written in pieces.
        std::ofstream out(file(), std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1 << 16);
        for (std::size_t written = 0; written < kFileBytes; written += block.size() * sizeof(std::uint64_t)) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
        out.close();
        file_digest = file_sha256(file());
        client.access_key_id = std::string(test::kObjectStoreAccessKey);
        client.secret_access_key = std::string(test::kObjectStoreSecretKey);
        client.endpoint = store.endpoint();
    }

    fs::path file() const { return folder.path() / "docker_save.tar"; }
    std::vector<std::string> bare_curl(const std::string& source, const std::string& key,
                                       const std::string& payload_hash) const {
        return {"curl",
                "-sf",
                "-o",
                "/dev/null",
                "--aws-sigv4",
                "aws:amz:" + client.region + ":s3",
                "-u",
                std::string(test::kObjectStoreAccessKey) + ":" + std::string(test::kObjectStoreSecretKey),
                "-H",
                "x-amz-content-sha256: " + payload_hash,
                "-H",
                "Content-Type: application/x-tar",
                "-T",
                source,
                client.object_url(test::kTestBucket, key)};
    }

    test::TempDir folder;
    test::ObjectStore store;
    StorageClient client;
    std::string file_digest;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_UploadFile(benchmark::State& state) {
    Fixture& f = fixture();
    std::int64_t peak = 0;
    for (auto _ : state) {
        const test::PeakMemory memory;
        maint::upload_file(f.file(), "images/bench_amd64.tar", std::string(test::kTestBucket), f.client);
        peak = std::max(peak, memory.grown_bytes());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["peak_grown_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_UploadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareCurlUpload(benchmark::State& state) {
    Fixture& f = fixture();
    double max_rss = 0;
    for (auto _ : state) {
        std::vector<std::string> command{"/usr/bin/time", "-f", "%M"};
        const auto curl = f.bare_curl(f.file().string(), "images/bare_amd64.tar", f.file_digest);
        command.insert(command.end(), curl.begin(), curl.end());
        const FinishedProcess done = run_blocking(command, {.is_checked = false});
        if (done.returncode != 0) state.SkipWithError("curl failed");
        max_rss = std::max(max_rss, std::atof(done.stderr.c_str()) * 1024);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.counters["curl_max_rss_bytes"] = max_rss;
}
BENCHMARK(BM_BareCurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The engine's base image pushed to a loopback registry.
struct ImageFixture {
    ImageFixture() {
        const char* base = std::getenv("DROVANEL_TEST_BASE_IMAGE");
        if (std::getenv("DOCKER_HOST") == nullptr || base == nullptr || test::missing_image_registry_part())
            return;
        registry = std::make_unique<test::ImageRegistry>();
        registry->start();
        image = registry->host() + "/bench/base:1";
        run_blocking({"docker", "tag", base, image});
        run_blocking({"docker", "push", "-q", image});
    }
    ~ImageFixture() {
        if (!image.empty()) run_blocking({"docker", "image", "rm", "-f", image}, {.is_checked = false});
    }
    std::unique_ptr<test::ImageRegistry> registry;
    std::string image;
};

ImageFixture& image_fixture() {
    static ImageFixture instance;
    return instance;
}

void BM_PublishImageTarball(benchmark::State& state) {
    Fixture& f = fixture();
    ImageFixture& images = image_fixture();
    if (images.image.empty()) return state.SkipWithError("no Docker engine or registry");
    ConcurrencyGroup group("image_upload_bench");
    group.run([&](ConcurrencyGroup& g) {
        for (auto _ : state)
            maint::publish_image_tarball(g, images.image, "control_plane", "amd64", f.client,
                                         std::string(test::kTestBucket));
    });
}
BENCHMARK(BM_PublishImageTarball)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BareSavePipe(benchmark::State& state) {
    Fixture& f = fixture();
    ImageFixture& images = image_fixture();
    if (images.image.empty()) return state.SkipWithError("no Docker engine or registry");
    std::string pipeline = "docker save " + images.image + " |";
    for (const std::string& word : f.bare_curl("-", "images/bare_save.tar", "UNSIGNED-PAYLOAD"))
        pipeline += " '" + word + "'";
    for (auto _ : state) {
        if (run_blocking({"bash", "-o", "pipefail", "-c", pipeline}, {.is_checked = false}).returncode != 0)
            state.SkipWithError("docker save | curl failed");
    }
}
BENCHMARK(BM_BareSavePipe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace drovanel::image_upload_bench
