// The image clean-up on the real Docker engine, with small images committed from the test base image
// under a prefix of each test's own.

#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log/log.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/image_deletion.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The first `docker` on the search path.
std::string real_docker_path() {
    std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find(':', start), path.size());
        const auto candidate = std::filesystem::path(path.substr(start, end - start)) / "docker";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "docker";
}

// Whether a record begins with `message` (logged exceptions carry their tracebacks after it).
bool is_logged(const test::LogCapture& capture, const std::string& message) {
    for (const auto& logged : capture.messages()) {
        if (logged.starts_with(message)) return true;
    }
    return false;
}

class ImageDeletion : public test::DockerEngineTest {
  protected:
    void SetUp() override {
        DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settings_.TESTING.CONTAINER_PREFIX = prefix_;
        group_.enter();
        is_entered_ = true;
    }
    void TearDown() override {
        if (!is_entered_) return;
        for (const auto& container :
             lines(docker({"ps", "-aq", "--no-trunc", "--filter", "label=" + label_})))
            docker({"rm", "-f", container});
        // Children first: Docker keeps a parent while a child exists.
        for (int round = 0; round < 4; ++round) {
            for (const auto& reference : {prefix_ + "-*", "other-" + prefix_ + "-*"}) {
                for (const auto& image :
                     lines(docker({"images", "-q", "--filter", "reference=" + reference})))
                    run({"rmi", "-f", image});
            }
        }
        group_.exit();
    }

    FinishedProcess run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "docker");
        return group_.run_process_to_completion(std::move(arguments), {.is_checked = false});
    }
    std::string docker(std::vector<std::string> arguments) {
        const auto finished = run(arguments);
        EXPECT_EQ(finished.returncode, 0) << finished.stderr;
        const auto end = finished.stdout.find_last_not_of("\n ");
        return end == std::string::npos ? "" : finished.stdout.substr(0, end + 1);
    }
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) result.push_back(line);
        return result;
    }

    // A container of `image` that ran `true` and exited; its full id.
    std::string stopped_container(const std::string& image) {
        const auto id = docker({"create", "--label", label_, image, "true"});
        docker({"start", "-a", id});
        return id;
    }
    // A container of `image` that keeps running.
    std::string running_container(const std::string& image) {
        return docker({"run", "-d", "--label", label_, image, "sleep", "infinity"});
    }
    // A snapshot image of the program, committed from a new container of `parent`, as a task's turn
    // would make it; its full id.
    std::string snapshot(const std::string& parent, const std::string& name) {
        const auto container = docker({"create", "--label", label_, parent, "true"});
        const auto image = docker({"commit", container, prefix_ + "-prj-snapshot:" + name});
        docker({"rm", container});
        return image;
    }
    bool image_exists(const std::string& image) { return run({"image", "inspect", image}).returncode == 0; }
    bool container_exists(const std::string& container) {
        return run({"container", "inspect", container}).returncode == 0;
    }

    // Makes every `docker` this process starts go through a script that fails the commands whose
    // first arguments are `failing`, after running them for real when `is_done_first`.
    std::unique_ptr<test::ScopedEnvironment> docker_failing(const std::string& failing, bool is_done_first) {
        const auto script = wrapper_dir_.path() / "docker";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "case \"$*\" in\n"
                              << "  \"" << failing << "\"*)\n"
                              << (is_done_first ? "    \"" + real_docker_ + "\" \"$@\" >/dev/null 2>&1\n"
                                                : "")
                              << "    echo 'Error response from daemon: injected failure' >&2; exit 1;;\n"
                              << "esac\n"
                              << "exec \"" << real_docker_ << "\" \"$@\"\n";
        ::chmod(script.c_str(), 0755);
        return std::make_unique<test::ScopedEnvironment>(
            std::initializer_list<std::pair<std::string, std::string>>{
                {"PATH", wrapper_dir_.path().string() + ":" + ::getenv("PATH")}});
    }

    std::string prefix_ = test::unique_docker_name("imgdel");
    std::string label_ = "drovanel-test=" + prefix_;
    std::string base_ = test::test_base_image();
    std::string real_docker_ = real_docker_path();
    test::TempDir wrapper_dir_;
    bool is_entered_ = false;
    DrovanelSettings settings_;
    ConcurrencyGroup group_{"image_deletion_itest"};
};

TEST_F(ImageDeletion, ThePassDeletesOnlyStaleSnapshotsOfTheProgramAndTheirStoppedContainers) {
    const auto archived_older = snapshot(base_, "archived-older");
    const auto archived_last = snapshot(base_, "archived-last");
    const auto deleted_last = snapshot(base_, "deleted-last");
    const auto active_older = snapshot(base_, "active-older");
    const auto active_last = snapshot(base_, "active-last");
    const auto archived_running = snapshot(base_, "archived-running");
    // Not the program's image, though a deleted task lists it.
    const auto foreign = docker(
        {"commit", docker({"create", "--label", label_, base_, "true"}), "other-" + prefix_ + "-snapshot:x"});
    const auto old_container = stopped_container(archived_older);
    const auto kept_container = stopped_container(active_older);
    running_container(archived_running);

    const auto archived =
        TaskImageCleanupData{.task_id = TaskID(),
                             .last_image_id = archived_last,
                             .is_archived = true,
                             .all_image_ids = {archived_older, archived_running, archived_last}};
    const auto deleted = TaskImageCleanupData{
        .task_id = TaskID(),
        .last_image_id = deleted_last,
        .is_deleted = true,
        // Docker lists full ids; the task may hold the bare digest, and images already gone.
        .all_image_ids = {deleted_last.substr(std::string("sha256:").size()), foreign,
                          "sha256:0000000000000000000000000000000000000000000000000000000000000000"}};
    const auto active = TaskImageCleanupData{
        .task_id = TaskID(), .last_image_id = active_last, .all_image_ids = {active_older, active_last}};
    const TaskImageCleanupDataByTaskId tasks = {
        {archived.task_id, archived}, {deleted.task_id, deleted}, {active.task_id, active}};

    const auto removal = remove_stale_docker_images(tasks, settings_, group_);

    EXPECT_THAT(removal.deleted_image_ids,
                UnorderedElementsAre(archived_older, deleted_last.substr(std::string("sha256:").size())));
    // The full id, as the container records hold it.
    EXPECT_THAT(removal.removed_container_ids, ElementsAre(DockerContainerID(old_container)));
    EXPECT_FALSE(image_exists(archived_older));
    EXPECT_FALSE(image_exists(deleted_last));
    EXPECT_FALSE(container_exists(old_container));
    for (const auto& kept : {archived_last, active_older, active_last, archived_running, foreign, base_}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(image_exists(kept));
    }
    EXPECT_TRUE(container_exists(kept_container));
}

TEST_F(ImageDeletion, ASnapshotNothingNamesGoesUnlessItMayStillBeRecordedOrIsNotOurs) {
    const ProjectID project_id;
    const std::string project = project_id.str();
    const std::string repository = prefix_ + "-" + project + "-snapshot";
    const auto commit = [&](const std::string& reference) {
        const auto container = docker({"create", "--label", label_, base_, "true"});
        const auto image = docker({"commit", container, reference});
        docker({"rm", container});
        return image;
    };
    const auto task_image = commit(prefix_ + "-" + project + ":built");
    const auto named = commit(repository + ":named");
    // Committed by a run that was killed before it stored the message.
    const auto orphan = commit(repository + ":interrupted");
    const auto in_use = commit(repository + ":in-use");
    running_container(in_use);
    const auto user_image = commit(prefix_ + "-" + project + ":built_user_image_to_wrap");
    const auto unnamed_task_image = commit(prefix_ + "-" + project + ":rebuilt");
    // Another instance's project on the same engine under the same prefix.
    const auto other_instances = commit(prefix_ + "-" + ProjectID().str() + "-snapshot:theirs");
    // Committed by this process, its message not stored yet.
    std::string just_committed;
    {
        DockerEnvironment environment(
            DockerEnvironmentFields{.container_id = DockerContainerID(running_container(base_)),
                                    .project_id = project_id,
                                    .environment_prefix = prefix_ + "-",
                                    .container_user = "root",
                                    .has_pack_mtime_restore = false},
            group_);
        just_committed = image_id_text(environment.snapshot(UserConfig{.max_snapshot_size_bytes = 1 << 30}));
    }
    const auto active =
        TaskImageCleanupData{.task_id = TaskID(), .last_image_id = named, .all_image_ids = {named}};
    const auto fresh = TaskImageCleanupData{.task_id = TaskID(), .last_image_id = task_image};

    const auto removal =
        remove_stale_docker_images({{active.task_id, active}, {fresh.task_id, fresh}}, settings_, group_);

    EXPECT_THAT(removal.deleted_image_ids, ElementsAre(orphan));
    EXPECT_FALSE(image_exists(orphan));
    for (const auto& kept :
         {task_image, named, in_use, user_image, unnamed_task_image, other_instances, just_committed}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(image_exists(kept));
    }
}

TEST_F(ImageDeletion, TheImageOfARunningContainerIsKeptWithoutAnErrorLogged) {
    const auto image = snapshot(base_, "in-use");
    running_container(image);
    test::LogCapture capture;
    const auto result = delete_docker_image_and_any_stopped_containers(image, group_);
    EXPECT_FALSE(result.is_deleted);
    EXPECT_TRUE(image_exists(image));
    for (const auto& record : capture.records())
        EXPECT_LT(record.level.no, log::kWarning.no) << record.message;
    EXPECT_THAT(get_image_ids_with_running_containers(group_), ::testing::Contains(image));
}

TEST_F(ImageDeletion, AContainerGoneBetweenListingAndInspectionIsLeftOutOfTheListing) {
    const auto image = snapshot(base_, "listed");
    const auto kept = running_container(image);
    const auto gone = stopped_container(image);
    docker({"rm", gone});

    EXPECT_THAT(image_deletion_detail::inspect_still_existing(group_, "{{.Image}}", {gone, kept}),
                ElementsAre(image));
    EXPECT_THROW(image_deletion_detail::inspect_still_existing(group_, "{{.Nonsense}}", {kept}),
                 ProcessError);
}

TEST_F(ImageDeletion, AStoppedContainerOfADescendantImageSurvivesTheDeletionOfItsParent) {
    const auto parent = snapshot(base_, "parent");
    const auto parent_container = stopped_container(parent);
    // A fork or restart: a new container of the parent, snapshotted in turn.
    const auto child = snapshot(parent, "child");
    const auto child_container = stopped_container(child);

    const auto first = delete_docker_image_and_any_stopped_containers(parent, group_);
    EXPECT_THAT(first.removed_container_ids, ElementsAre(DockerContainerID(parent_container)));
    EXPECT_TRUE(container_exists(child_container)) << "the descendant's work was removed";
    // Docker keeps a parent while a child image exists.
    EXPECT_FALSE(first.is_deleted);
    EXPECT_TRUE(image_exists(parent));

    const auto second = delete_docker_image_and_any_stopped_containers(child, group_);
    EXPECT_TRUE(second.is_deleted);
    EXPECT_THAT(second.removed_container_ids, ElementsAre(DockerContainerID(child_container)));
    EXPECT_TRUE(delete_docker_image_and_any_stopped_containers(parent, group_).is_deleted);
    EXPECT_FALSE(image_exists(parent));
}

TEST_F(ImageDeletion, ARemovalThatFailsCountsAsDeletedOnlyWhenTheImageIsGone) {
    const struct {
        const char* name;
        bool is_removed_anyway;
    } rows[] = {{"removed meanwhile", true}, {"still there", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto image = snapshot(base_, row.is_removed_anyway ? "gone" : "kept");
        test::LogCapture capture;
        const auto failing = docker_failing("rmi", row.is_removed_anyway);
        EXPECT_EQ(delete_docker_image_and_any_stopped_containers(image, group_).is_deleted,
                  row.is_removed_anyway);
        EXPECT_EQ(image_exists(image), !row.is_removed_anyway);
        EXPECT_EQ(is_logged(capture, "Failed to delete Docker image " + image), !row.is_removed_anyway);
    }
}

TEST_F(ImageDeletion, MeasuresSnapshotLayersAndTheTotalUsage) {
    // A snapshot whose own layer is exactly one 100000-byte file.
    const auto container = docker({"create", "--label", label_, base_, "true"});
    const auto blob = wrapper_dir_.path() / "blob";
    std::ofstream(blob) << std::string(100000, 'x');
    docker({"cp", blob.string(), container + ":/blob"});
    docker({"commit", container, prefix_ + "-prj-snapshot:file"});
    snapshot(base_, "empty");
    snapshot(base_, "built_user_image_to_wrap");

    const auto images = get_current_drovanel_images_info(group_, settings_);
    ASSERT_EQ(images.size(), 3U);
    for (const auto& image : images) {
        EXPECT_EQ(image.repository, prefix_ + "-prj-snapshot");
        EXPECT_THAT(image.created_at, HasSubstr(" "));
    }
    const auto payload = measure_image_info(group_, images);
    EXPECT_EQ(payload.snapshot_count, 2);
    EXPECT_EQ(payload.total_snapshot_bytes, 100000);
    ASSERT_TRUE(payload.total_image_bytes.has_value());
    EXPECT_GT(*payload.total_image_bytes, 100000);
}

TEST_F(ImageDeletion, AFailedMeasurementIsLoggedAndTheDeletionsProceed) {
    const auto image = snapshot(base_, "stale");
    const auto deleted = TaskImageCleanupData{
        .task_id = TaskID(), .last_image_id = image, .is_deleted = true, .all_image_ids = {image}};
    const auto failing = docker_failing("system df", false);
    test::LogCapture capture;
    const auto removal = remove_stale_docker_images({{deleted.task_id, deleted}}, settings_, group_);
    EXPECT_THAT(removal.deleted_image_ids, ElementsAre(image));
    EXPECT_TRUE(is_logged(capture, "Failed to record image information, cleaning up anyway"));
}

TEST_F(ImageDeletion, DockerDownStopsThePassBeforeAnyDeletion) {
    const auto image = snapshot(base_, "while-down");
    const auto deleted = TaskImageCleanupData{
        .task_id = TaskID(), .last_image_id = image, .is_deleted = true, .all_image_ids = {image}};
    {
        test::ScopedEnvironment down(
            {{"DOCKER_HOST", "unix://" + (wrapper_dir_.path() / "none.sock").string()}});
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] {
                     remove_stale_docker_images({{deleted.task_id, deleted}}, settings_, group_);
                 },
                 [&] { get_image_ids_with_running_containers(group_); }}) {
            try {
                call();
                ADD_FAILURE() << "no error while Docker is down";
            } catch (const ProviderError& error) {
                EXPECT_STREQ(error.what(), "Provider is unavailable: Docker daemon is not running");
            }
        }
    }
    EXPECT_TRUE(image_exists(image));
}

}  // namespace
}  // namespace drovanel
