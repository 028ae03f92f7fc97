#include "providers/local/local_environment.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/settings.hpp"
#include "core/errors/assertion_error.hpp"
#include "interfaces/environments/provider.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/failures.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::local_environment_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LocalEnvironmentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    // A sandbox built from an image of a small code folder.
    void SetUp() override {
        write_text(code_.path() / "README.md", "hello\n");
        image_ = build_local_image(code_.path(), project_id_);
        environment_ = build_local_environment(image_, LocalEnvironmentConfig{}, group_, "test-prefix");
        sandbox_ = environment_->get_sandbox_path();
    }

    void TearDown() override { environment_->destroy(); }

    test::TempDir code_;
    test::TempDir host_;
    ProjectID project_id_;
    ConcurrencyGroup group_{"local environment"};
    LocalImage image_;
    std::unique_ptr<LocalEnvironment> environment_;
    fs::path sandbox_;
};

TEST_F(LocalEnvironmentTest, BuildingCopiesTheImageIntoAFreshSandboxOfThePrefix) {
    EXPECT_EQ(image_.image_path,
              get_drovanel_folder() / LOCAL_IMAGE_DIR / std::string(image_.image_id.suffix()));
    EXPECT_EQ(read_text(image_.image_path / "README.md"), "hello\n");

    EXPECT_EQ(sandbox_.parent_path(), fs::absolute(get_local_environment_sandbox_directory("test-prefix")));
    EXPECT_EQ(sandbox_.filename().string().size(), 32u);
    EXPECT_EQ(environment_->environment_id(), sandbox_.string());
    EXPECT_EQ(environment_->read_file("/code/README.md"), "hello\n");
    EXPECT_TRUE(fs::is_directory(sandbox_ / "telvo_addons/state"));
    EXPECT_TRUE(fs::is_directory(sandbox_ / "telvo_addons/artifacts"));
    EXPECT_TRUE(environment_->is_alive());

    // A second environment of the same image is a sandbox of its own.
    auto other = build_local_environment(image_, LocalEnvironmentConfig{}, group_, "test-prefix");
    EXPECT_NE(other->get_sandbox_path(), sandbox_);
    other->write_file("/code/README.md", "changed\n");
    EXPECT_EQ(environment_->read_file("/code/README.md"), "hello\n");
    other->destroy();
    EXPECT_FALSE(other->is_alive());

    EXPECT_THROW(build_local_image(code_.path() / "missing", project_id_), AssertionError);
    EXPECT_THROW(
        build_local_environment(LocalImage{.image_id = {}, .project_id = project_id_, .image_path = {}},
                                LocalEnvironmentConfig{}, group_),
        ValueError);
}

TEST_F(LocalEnvironmentTest, PathsMapIntoTheSandboxBothWaysAndNeverLeadOut) {
    test::TempDir outside;
    fs::create_directory_symlink(outside.path(), sandbox_ / "code/escape");
    fs::create_directory_symlink(sandbox_ / "telvo_addons", sandbox_ / "code/inside");

    struct Row {
        const char* path;
        std::optional<fs::path> host;  // absent: refused
    };
    const std::vector<Row> rows = {
        {"/code/a.txt", sandbox_ / "code/a.txt"},
        {"/code/./sub/../a.txt", sandbox_ / "code/a.txt"},
        {"//code", sandbox_ / "code"},
        {"/code/inside/state", sandbox_ / "code/inside/state"},  // a link that stays inside
        {"code/a.txt", std::nullopt},
        {"/code/../../x", std::nullopt},
        {"/..", std::nullopt},
        {"/code/escape/secret", std::nullopt},
        {"/code/escape", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const auto failure = test::failure_of([&] {
            const std::string host = environment_->to_host_path(row.path);
            ASSERT_TRUE(row.host.has_value()) << "mapped to " << host;
            EXPECT_EQ(host, row.host->string());
            EXPECT_EQ(environment_->to_environment_path(host),
                      fs::path(row.path).lexically_normal().string());
        });
        EXPECT_EQ(failure == nullptr, row.host.has_value()) << exception_text(failure);
        if (failure) {
            EXPECT_NE(exception_cast<EnvironmentFailure>(failure), nullptr) << exception_text(failure);
        }
    }

    for (const fs::path& host : {fs::path("code/a.txt"), sandbox_.parent_path() / "other/code",
                                 fs::path(sandbox_.string() + "-sibling/code")}) {
        SCOPED_TRACE(host.string());
        EXPECT_THROW((void)environment_->to_environment_path(host.string()), EnvironmentFailure);
    }

    // Operations go through the same mapping.
    EXPECT_THROW(environment_->write_file("/code/escape/planted", "x"), EnvironmentFailure);
    EXPECT_THROW(environment_->copy_from_local(code_.path() / "README.md", "/code/escape/README.md"),
                 EnvironmentFailure);
    EXPECT_THROW(environment_->copy_to_local("/code/escape", host_.path() / "out"), EnvironmentFailure);
    EXPECT_THROW(environment_->move_file("/code/README.md", "/code/escape/README.md"), EnvironmentFailure);
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(host_.path() / "out"));
}

TEST_F(LocalEnvironmentTest, FilesAreReadWrittenAndMovedInsideTheSandbox) {
    environment_->write_file("/telvo_addons/state/new/notes.txt", "one\n");
    environment_->write_file("/telvo_addons/state/new/notes.txt", "two\n", FileWriteMode::APPEND);
    EXPECT_EQ(read_text(sandbox_ / "telvo_addons/state/new/notes.txt"), "one\ntwo\n");
    EXPECT_TRUE(environment_->exists("/telvo_addons/state/new"));

    struct stat status {};
    ASSERT_EQ(::stat((sandbox_ / "code/README.md").c_str(), &status), 0);
    EXPECT_DOUBLE_EQ(
        environment_->get_file_mtime("/code/README.md"),
        static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9);

    // Both paths are the sandbox's, never the host's own root folders.
    environment_->move_file("/code/README.md", "/tmp-moved.md");
    EXPECT_EQ(read_text(sandbox_ / "tmp-moved.md"), "hello\n");
    EXPECT_FALSE(fs::exists("/tmp-moved.md"));

    ASSERT_EQ(::mkfifo((sandbox_ / "code/pipe").c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::function<void()> operation;
        bool is_file_not_found;
        const char* text;
    };
    const std::vector<Row> rows = {
        {"read a missing file", [&] { (void)environment_->read_file("/code/missing"); }, true,
         "/code/missing"},
        {"time of a missing file", [&] { (void)environment_->get_file_mtime("/code/missing"); }, true,
         "/code/missing"},
        {"move a missing file", [&] { environment_->move_file("/code/missing", "/code/b"); }, true,
         "Failed to move file from /code/missing to /code/b: "},
        {"read a folder", [&] { (void)environment_->read_file("/code"); }, false, "/code"},
        // Its open would wait for a writer.
        {"read a FIFO", [&] { (void)environment_->read_file("/code/pipe"); }, true,
         "Cannot read '/code/pipe': not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto failure = test::failure_of(row.operation);
        EXPECT_NE(exception_cast<EnvironmentFailure>(failure), nullptr) << exception_text(failure);
        EXPECT_EQ(exception_cast<FileNotFoundError>(failure) != nullptr, row.is_file_not_found);
        EXPECT_THAT(exception_text(failure), HasSubstr(row.text));
    }
}

TEST_F(LocalEnvironmentTest, CopiesNestIntoExistingFoldersAndKeepModesAndTimes) {
    // A host folder with an executable file of a fixed, old time.
    const fs::path tree = host_.path() / "tree";
    write_text(tree / "run.sh", "#!/bin/sh\n");
    write_text(tree / "sub/data.txt", "data\n");
    fs::permissions(tree / "run.sh", fs::perms(0750));
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(240);
    fs::last_write_time(tree / "run.sh", old_time);
    fs::create_directories(sandbox_ / "code/existing");

    struct Row {
        const char* name;
        fs::path source;
        std::string env_path;
        bool recursive;
        // Where the copied "run.sh" or "data.txt" lands, relative to the sandbox; absent: refused.
        std::optional<fs::path> landed;
        bool is_a_directory = false;
    };
    const std::vector<Row> rows = {
        {"folder into an existing folder", tree, "/code/existing", true, "code/existing/tree/run.sh"},
        {"folder to a missing path", tree, "/code/new/place", true, "code/new/place/run.sh"},
        {"folder with a trailing slash into an existing folder", tree.string() + "/", "/code/existing", true,
         "code/existing/tree/run.sh"},
        {"file to a missing path", tree / "run.sh", "/code/deep/copy.sh", false, "code/deep/copy.sh"},
        {"file into an existing folder", tree / "run.sh", "/code/existing", false, "code/existing/run.sh"},
        {"folder without recursion", tree, "/code/other", false, std::nullopt, true},
        {"missing source", host_.path() / "missing", "/code/other", true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto failure =
            test::failure_of([&] { environment_->copy_from_local(row.source, row.env_path, row.recursive); });
        if (!row.landed) {
            EXPECT_NE(exception_cast<EnvironmentFailure>(failure), nullptr) << exception_text(failure);
            EXPECT_EQ(exception_cast<IsADirectoryError>(failure) != nullptr, row.is_a_directory);
            EXPECT_EQ(exception_cast<FileNotFoundError>(failure) != nullptr, !row.is_a_directory);
            EXPECT_FALSE(fs::exists(sandbox_ / "code/other"));
            continue;
        }
        ASSERT_EQ(failure, nullptr) << exception_text(failure);
        const fs::path landed = sandbox_ / *row.landed;
        EXPECT_EQ(read_text(landed), "#!/bin/sh\n");
        EXPECT_EQ(fs::status(landed).permissions(), fs::perms(0750));
        EXPECT_EQ(fs::last_write_time(landed), old_time);
    }
    EXPECT_EQ(read_text(sandbox_ / "code/existing/tree/sub/data.txt"), "data\n");
    EXPECT_EQ(read_text(sandbox_ / "code/new/place/sub/data.txt"), "data\n");

    // And back out: the same rules with the host as destination.
    fs::create_directories(host_.path() / "out");
    environment_->copy_to_local("/code/new/place", host_.path() / "out");
    EXPECT_EQ(read_text(host_.path() / "out/place/sub/data.txt"), "data\n");
    EXPECT_EQ(fs::last_write_time(host_.path() / "out/place/run.sh"), old_time);
    environment_->copy_to_local("/code/new/place", host_.path() / "fresh");
    EXPECT_EQ(read_text(host_.path() / "fresh/sub/data.txt"), "data\n");
    environment_->copy_to_local("/code/deep/copy.sh", host_.path() / "single.sh", false);
    EXPECT_EQ(fs::status(host_.path() / "single.sh").permissions(), fs::perms(0750));

    const auto missing =
        test::failure_of([&] { environment_->copy_to_local("/code/missing", host_.path() / "x"); });
    EXPECT_NE(exception_cast<FileNotFoundError>(missing), nullptr);
    EXPECT_THAT(exception_text(missing), HasSubstr("Path /code/missing does not exist in sandbox"));
    const auto folder =
        test::failure_of([&] { environment_->copy_to_local("/code", host_.path() / "x", false); });
    EXPECT_NE(exception_cast<IsADirectoryError>(folder), nullptr);
    EXPECT_THAT(exception_text(folder), HasSubstr("/code is a directory but recursive=False"));
}

TEST_F(LocalEnvironmentTest, ACopiedLinkInsideTheTreeIsFollowedAndOneLeadingOutStaysALink) {
    test::TempDir outside;
    write_text(outside.path() / "secret", "host secret\n");
    const fs::path tree = host_.path() / "linked";
    write_text(tree / "real.txt", "real\n");
    fs::create_symlink("real.txt", tree / "inner");
    fs::create_symlink(outside.path() / "secret", tree / "outer");

    environment_->copy_from_local(tree, "/code/linked");
    EXPECT_FALSE(fs::is_symlink(sandbox_ / "code/linked/inner"));
    EXPECT_EQ(read_text(sandbox_ / "code/linked/inner"), "real\n");
    EXPECT_TRUE(fs::is_symlink(sandbox_ / "code/linked/outer"));
    // Reading through that link is refused, so the sandbox never hands out the host's file.
    EXPECT_THROW((void)environment_->read_file("/code/linked/outer"), EnvironmentFailure);
}

TEST_F(LocalEnvironmentTest, ASnapshotCopiesTheWholeSandboxAndTellsTheCallback) {
    std::vector<std::pair<ImageTypes, bool>> told;
    LocalEnvironment environment(
        LocalEnvironmentID(sandbox_.string()), project_id_, LocalEnvironmentConfig{}, group_, {},
        [&](const ImageTypes& image, bool is_persisted) { told.emplace_back(image, is_persisted); });
    environment.write_file("/telvo_addons/state/turn", "1");

    const ImageTypes snapshot = environment.snapshot(UserConfig{});
    const auto* image = std::get_if<LocalImage>(&snapshot);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->project_id, project_id_);
    EXPECT_EQ(image->image_path.parent_path(), LocalEnvironment::get_base_snapshot_folder());
    EXPECT_NE(image->image_id, image_.image_id);
    EXPECT_EQ(read_text(image->image_path / "code/README.md"), "hello\n");
    EXPECT_EQ(read_text(image->image_path / "telvo_addons/state/turn"), "1");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, snapshot);
    EXPECT_FALSE(told[0].second);

    // Later changes stay out of the snapshot.
    environment.write_file("/telvo_addons/state/turn", "2");
    EXPECT_EQ(read_text(image->image_path / "telvo_addons/state/turn"), "1");

    // An environment built from the snapshot is laid out as the snapshotted one was.
    auto restored = build_local_environment(*image, LocalEnvironmentConfig{}, group_, "test-prefix");
    EXPECT_EQ(restored->read_file("/code/README.md"), "hello\n");
    EXPECT_EQ(restored->read_file("/telvo_addons/state/turn"), "1");
    EXPECT_FALSE(restored->exists("/code/code"));
    restored->destroy();
}

TEST_F(LocalEnvironmentTest, AFailureWhileTheProviderIsDownSaysSo) {
    int checks = 0;
    LocalEnvironment environment(
        LocalEnvironmentID(sandbox_.string()), project_id_, LocalEnvironmentConfig{}, group_, [&] {
            ++checks;
            return ProviderStatusTypes(DownStatus{{.message = "host gone", .details = {}}});
        });
    EXPECT_EQ(environment.read_file("/code/README.md"), "hello\n");
    EXPECT_EQ(checks, 0);
    const auto failure = test::failure_of([&] { (void)environment.read_file("/code/missing"); });
    EXPECT_NE(exception_cast<ProviderIsDownError>(failure), nullptr) << exception_text(failure);
    EXPECT_THAT(exception_text(failure), HasSubstr("host gone"));
    EXPECT_EQ(checks, 1);
}

TEST_F(LocalEnvironmentTest, DescribesItselfAndItsServers) {
    const auto descriptor = std::get<LocalEnvironmentDescriptor>(environment_->describe());
    EXPECT_EQ(descriptor.environment_id.str(), sandbox_.string());
    EXPECT_EQ(descriptor.project_id, project_id_);
    EXPECT_EQ(std::get<LocalEnvironmentConfig>(environment_->get_config()), LocalEnvironmentConfig{});
    EXPECT_EQ(environment_->get_server_url("terminal"), "http://localhost:0");
    EXPECT_THROW((void)environment_->get_server_url("nginx"), EnvironmentFailure);
    EXPECT_EQ(environment_->get_repo_url(), "file://" + (sandbox_ / "code").string());

    const auto context = environment_->get_extra_logger_context();
    ASSERT_EQ(context.size(), 2u);
    EXPECT_EQ(context[0].name, "sandbox_path");
    EXPECT_EQ(log::to_text(context[0].value), sandbox_.string());
    EXPECT_EQ(log::to_text(context[1].value), "LOCAL");
}

TEST_F(LocalEnvironmentTest, TheUserIsUsersOrRootWhenUnset) {
    const char* saved = std::getenv("USER");
    const std::optional<std::string> user = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("USER", "someone", 1);
    EXPECT_EQ(environment_->get_container_user(), "someone");
    ::unsetenv("USER");
    EXPECT_EQ(environment_->get_container_user(), "root");
    if (user) ::setenv("USER", user->c_str(), 1);
}

TEST_F(LocalEnvironmentTest, RemovalRefusesEverythingButASandboxBelowTheRoot) {
    test::TempDir outside;
    write_text(outside.path() / "keep.txt", "keep\n");
    const fs::path root = get_local_sandbox_root();
    fs::create_directory_symlink(outside.path(), root / "test-prefix" / "link-out");

    for (const fs::path& path : {outside.path(), root, root / "..", root / "test-prefix/link-out",
                                 fs::path(root.string() + "-sibling")}) {
        SCOPED_TRACE(path.string());
        const auto failure = test::failure_of([&] { remove_local_environment(path); });
        EXPECT_THAT(exception_text(failure), HasSubstr("Refusing to delete sandbox path"));
    }
    EXPECT_EQ(read_text(outside.path() / "keep.txt"), "keep\n");
    EXPECT_TRUE(environment_->is_alive());
    fs::remove(root / "test-prefix" / "link-out");

    remove_local_environment(sandbox_);
    EXPECT_FALSE(environment_->is_alive());
}

TEST_F(LocalEnvironmentTest, CleanupRemovesThePrefixsSandboxesButKeepsDotFolders) {
    const fs::path directory = get_local_environment_sandbox_directory("cleanup-prefix");
    fs::create_directories(directory / ".keep");
    auto first = build_local_environment(image_, LocalEnvironmentConfig{}, group_, "cleanup-prefix");
    auto second = build_local_environment(image_, LocalEnvironmentConfig{}, group_, "cleanup-prefix");

    cleanup_outdated_local_sandboxes("cleanup-prefix");
    EXPECT_FALSE(first->is_alive());
    EXPECT_FALSE(second->is_alive());
    EXPECT_TRUE(fs::is_directory(directory / ".keep"));
    EXPECT_TRUE(environment_->is_alive());  // another prefix
    cleanup_outdated_local_sandboxes("no-such-prefix");
}

}  // namespace drovanel::local_environment_test
