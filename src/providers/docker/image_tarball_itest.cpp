#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "core/http/http_client.hpp"
#include "providers/docker/image_tarball.hpp"
#include "test_support/http_stand_in.hpp"
#include "test_support/image_manifests.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReference = "team/base:1.2@sha256:ab12";
constexpr std::string_view kNewerReference = "team/base:1.3@sha256:cd34";

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ImageTarballCache : public ::testing::Test {
  protected:
    void SetUp() override {
        group_.enter();
        ::unsetenv(std::string(kDisableDockerImageDownloadsEnvVar).c_str());
    }
    void TearDown() override {
        server_.release_held();
        group_.exit();
    }

    // The next two answers: the published checksum, then the tarball.
    void publish(const std::string& content, std::optional<std::string> checksum = std::nullopt) {
        server_.script(
            {.status = 200, .body = checksum.value_or(test::sha256_hex(content)) + "  base.tar\n"});
        server_.script({.status = 200, .body = content});
    }

    std::filesystem::path download(std::string_view reference) {
        return download_image_tarball_if_needed(std::string(reference), cache_dir_, group_, source_);
    }

    test::HttpStandIn server_;
    test::TempDir data_;
    std::filesystem::path cache_dir_ = get_image_cache_dir(data_.path(), ImagePurpose::CONTROL_PLANE);
    TarballSource source_{
        .cdn_base_url = server_.base_url() + "/images/", .platform = "arm64", .stall_timeout = 1s};
    ConcurrencyGroup group_{"image_tarball_itest"};
};

TEST_F(ImageTarballCache, DownloadsOnceCheckedAndServesTheCachedTarballWithoutTheNetwork) {
    EXPECT_EQ(cache_dir_, data_.path() / "image_cache" / "CONTROL_PLANE");
    publish("tarball bytes");
    const auto tarball = download(kReference);
    EXPECT_EQ(tarball, cache_dir_ / "ab12.tar");
    ASSERT_EQ(server_.requests().size(), 2U);
    EXPECT_EQ(server_.requests()[0].target, "/images/team/base-1.2-sha256-ab12_arm64.tar.sha256");
    EXPECT_EQ(server_.requests()[1].target, "/images/team/base-1.2-sha256-ab12_arm64.tar");
    std::ifstream in(tarball);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "tarball bytes");

    // Cached: no request, and no clean-up either.
    std::ofstream(cache_dir_ / "ab12.tar.part.left-over") << "x";
    EXPECT_EQ(download(kReference), tarball);
    EXPECT_EQ(server_.requests().size(), 2U);
    EXPECT_THAT(names_in(cache_dir_), ::testing::ElementsAre("ab12.tar", "ab12.tar.part.left-over"));
}

TEST_F(ImageTarballCache, ANewDigestRemovesTheOldTarballAndEveryPartialFile) {
    std::ofstream(cache_dir_ / "ab12.tar") << "old";
    std::ofstream(cache_dir_ / "ab12.tar.part.0f2a") << "half";
    publish("newer");
    EXPECT_EQ(download(kNewerReference), cache_dir_ / "cd34.tar");
    EXPECT_THAT(names_in(cache_dir_), ::testing::ElementsAre("cd34.tar"));
}

TEST_F(ImageTarballCache, FailedDownloadsLeaveNothingInTheCache) {
    const struct {
        const char* name;
        std::function<void()> answer;
    } rows[] = {
        {"tarball missing (404)",
         [this] {
             server_.script({.status = 200, .body = test::sha256_hex("x")});
             server_.script({.status = 404, .body = "not here"});
         }},
        {"content differs from the published checksum",
         [this] { publish("tampered", test::sha256_hex("original")); }},
        {"no checksum published", [this] { server_.script({.status = 404}); }},
        {"stalled server",
         [this] {
             server_.script({.status = 200, .body = test::sha256_hex("x")});
             server_.script({.status = 200, .body = "x", .is_held = true});
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(cache_dir_ / "ab12.tar.part.older") << "half";
        row.answer();
        EXPECT_ANY_THROW(download(kReference));
        EXPECT_THAT(names_in(cache_dir_), ::testing::IsEmpty());
    }
    // The failures are told apart.
    server_.script({.status = 200, .body = test::sha256_hex("x")});
    server_.script({.status = 404});
    EXPECT_THAT([&] { download(kReference); },
                ::testing::Throws<ImageDownloadError>(::testing::Property(&ImageDownloadError::status, 404)));
    publish("tampered", test::sha256_hex("original"));
    EXPECT_THROW(download(kReference), ImageTarballCheckError);
    server_.script({.status = 200, .body = test::sha256_hex("x")});
    server_.script({.status = 200, .body = "x", .is_held = true});
    EXPECT_THAT([&] { download(kReference); },
                ::testing::Throws<http::HttpError>(::testing::Property(&http::HttpError::is_timeout, true)));
}

TEST_F(ImageTarballCache, TwoThreadsOnOneReferenceMakeOneDownload) {
    server_.script({.status = 200, .body = test::sha256_hex("shared")});
    // Held until both threads are under way, so that without the lock the second would ask too.
    server_.script({.status = 200, .body = "shared", .is_held = true});
    std::filesystem::path first;
    std::filesystem::path second;
    std::thread a([&] { first = download(kReference); });
    ASSERT_TRUE(server_.wait_for_in_flight(1, 10s));
    std::thread b([&] { second = download(kReference); });
    server_.release_held();
    a.join();
    b.join();
    EXPECT_EQ(first, cache_dir_ / "ab12.tar");
    EXPECT_EQ(second, first);
    EXPECT_EQ(server_.requests().size(), 2U);
}

TEST_F(ImageTarballCache, TheDownloadSwitchAllowsOnlyCachedTarballs) {
    ::setenv(std::string(kDisableDockerImageDownloadsEnvVar).c_str(), "", 1);
    EXPECT_THAT([&] { download(kReference); },
                ::testing::ThrowsMessage<CachedTarballMissingError>(
                    ::testing::StartsWith("Unable to find cached tarball at " +
                                          (cache_dir_ / "ab12.tar").string() + " in test environment. ")));
    EXPECT_THROW(download(kReference), FileNotFoundError);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_THAT(names_in(cache_dir_), ::testing::IsEmpty());
    // "test://" references are exempt.
    publish("test image");
    EXPECT_EQ(download("test://local@sha256:ee"), cache_dir_ / "ee.tar");
    // A cached tarball serves with the switch set.
    EXPECT_EQ(download("test://local@sha256:ee"), cache_dir_ / "ee.tar");
}

TEST_F(ImageTarballCache, AReferenceWithoutADigestTouchesNothing) {
    EXPECT_THROW(download("team/base:1.2"), ValueError);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_THAT(names_in(cache_dir_), ::testing::IsEmpty());
}

TEST_F(ImageTarballCache, OnlyHttpsOrTheLoopbackIsAsked) {
    for (const char* base : {"http://cdn.example.invalid/images/", "ftp://127.0.0.1/images/",
                             "https://cdn.example.invalid/images"}) {
        SCOPED_TRACE(base);
        source_.cdn_base_url = base;
        EXPECT_THROW(download(kReference), ValueError);
    }
    EXPECT_TRUE(server_.requests().empty());
}

// A stand-in `docker` client: this machine cannot be an arm64 one, and tests must not need an engine.
class PlatformArchitecture : public ::testing::Test {
  protected:
    std::string docker_answering(const std::string& script_body) {
        const auto path = folder_.path() / fmt::format("docker{}", ++count_);
        std::ofstream(path) << "#!/bin/sh\n" << script_body << "\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
    test::TempDir folder_;
    int count_ = 0;
};

TEST_F(PlatformArchitecture, DockersReportWinsOverTheHostsName) {
    struct utsname names {};
    ::uname(&names);
    const std::string host = normalize_platform_architecture(names.machine);
    const struct {
        const char* name;
        std::string script;
        std::string expected;
    } rows[] = {
        {"docker on arm", "echo '  aarch64 '", "arm64"},
        {"docker on intel", "echo x86_64", "amd64"},
        {"unknown architecture", "echo riscv64", "amd64"},
        {"docker fails: the host's name", "echo 'Cannot connect' >&2; exit 1", host},
        {"docker says nothing: the host's name", "true", host},
    };
    ConcurrencyGroup group("platform_architecture_itest");
    group.run([&](ConcurrencyGroup& running) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(get_platform_architecture(running, docker_answering(row.script)), row.expected);
        }
    });
}

}  // namespace
}  // namespace drovanel
