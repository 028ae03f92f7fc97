#include "providers/docker/image_deletion.hpp"

#include <algorithm>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drovanel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

TaskImageCleanupData task(std::vector<std::string> images, std::string last, bool is_archived = false,
                          bool is_deleted = false) {
    return {.task_id = TaskID(),
            .last_image_id = std::move(last),
            .is_deleted = is_deleted,
            .is_archived = is_archived,
            .all_image_ids = std::move(images)};
}

TaskImageCleanupDataByTaskId by_id(std::vector<TaskImageCleanupData> tasks) {
    TaskImageCleanupDataByTaskId result;
    for (auto& facts : tasks) result.emplace(facts.task_id, std::move(facts));
    return result;
}

TEST(DeletionTier, OneTaskGivesTheTierOfItsStateAndWhetherTheImageIsItsLast) {
    const struct {
        const char* name;
        bool is_deleted;
        bool is_archived;
        bool is_last;
        DeletionTier expected;
    } rows[] = {
        {"active task, older image", false, false, false, DeletionTier::RARELY_DELETE},
        {"active task, last image", false, false, true, DeletionTier::NEVER_DELETE},
        {"archived task, older image", false, true, false, DeletionTier::SOMETIMES_DELETE},
        {"archived task, last image", false, true, true, DeletionTier::NEVER_DELETE},
        {"deleted task, older image", true, false, false, DeletionTier::ALWAYS_DELETE},
        {"deleted task, last image", true, false, true, DeletionTier::ALWAYS_DELETE},
        {"deleted archived task, last image", true, true, true, DeletionTier::ALWAYS_DELETE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto facts = task({"sha256:a", "sha256:b"}, row.is_last ? "sha256:a" : "sha256:b",
                                row.is_archived, row.is_deleted);
        EXPECT_EQ(image_deletion_detail::classify_image_tier("sha256:a", facts), row.expected);
    }
}

TEST(DeletionTier, AnImageTakesTheMostProtectiveTierOfItsTasksAndActiveImagesAreNeverDeleted) {
    const auto active = task({"shared", "own-last"}, "own-last");
    const auto deleted = task({"shared", "gone"}, "gone", false, true);
    const auto archived = task({"gone", "running"}, "x", true);
    const auto tasks = by_id({active, deleted, archived});

    const auto tiers = image_deletion_detail::get_tier_by_image_id(tasks, {"running"});
    const std::map<std::string, DeletionTier> tier_of(tiers.begin(), tiers.end());
    EXPECT_EQ(tiers.size(), tier_of.size()) << "one tier per image";
    EXPECT_EQ(tier_of.at("shared"), DeletionTier::RARELY_DELETE);
    EXPECT_EQ(tier_of.at("own-last"), DeletionTier::NEVER_DELETE);
    EXPECT_EQ(tier_of.at("gone"), DeletionTier::SOMETIMES_DELETE);
    EXPECT_EQ(tier_of.at("running"), DeletionTier::NEVER_DELETE);

    const auto task_ids = image_deletion_detail::get_task_ids_by_image_id(tasks);
    const auto shared =
        std::find_if(task_ids.begin(), task_ids.end(), [](const auto& e) { return e.first == "shared"; });
    ASSERT_NE(shared, task_ids.end());
    std::vector<TaskID> expected = {active.task_id, deleted.task_id};
    std::sort(expected.begin(), expected.end());  // the map's order
    EXPECT_EQ(shared->second, expected);
}

TEST(CalculateImageIdsToDelete, DeletesOnlyExistingInactiveImagesAboveTheMinimumTier) {
    const std::vector<std::string> everything = {"a1", "a2", "d1", "d2", "r1", "r2", "s", "sha256:ff", "run"};
    const struct {
        const char* name;
        std::vector<TaskImageCleanupData> tasks;
        std::vector<std::string> active;
        std::vector<std::string> existing;
        std::vector<std::string> expected;
    } rows[] = {
        {"no tasks", {}, {}, everything, {}},
        {"archived: older images go, the last stays",
         {task({"a1", "a2"}, "a2", true)},
         {},
         everything,
         {"a1"}},
        {"deleted: even the last image goes",
         {task({"d1", "d2"}, "d2", false, true)},
         {},
         everything,
         {"d1", "d2"}},
        {"active task: older images are only rarely deleted", {task({"r1", "r2"}, "r2")}, {}, everything, {}},
        {"shared by an active and a deleted task: kept",
         {task({"s", "r2"}, "r2"), task({"s"}, "s", false, true)},
         {},
         everything,
         {}},
        {"an image of a running container is kept",
         {task({"run", "d1"}, "d1", false, true)},
         {"run"},
         everything,
         {"d1"}},
        {"every image active", {task({"d1", "d2"}, "d2", false, true)}, {"d1", "d2"}, everything, {}},
        {"an image Docker no longer has is not deleted again",
         {task({"d1", "missing"}, "d1", false, true)},
         {},
         everything,
         {"d1"}},
        {"listed twice by one task: deleted once",
         {task({"d1", "d1"}, "x", false, true)},
         {},
         everything,
         {"d1"}},
        {"a bare digest matches the listed full id once the existing ids are extended",
         {task({"ff"}, "x", false, true)},
         {},
         extend_image_ids_with_similar_hashes({"sha256:ff"}),
         {"ff"}},
        {"a running container's full id protects the bare digest a task lists",
         {task({"ff"}, "x", false, true)},
         extend_image_ids_with_similar_hashes({"sha256:ff"}),
         extend_image_ids_with_similar_hashes({"sha256:ff"}),
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THAT(calculate_image_ids_to_delete(by_id(row.tasks), row.active, row.existing,
                                                  DeletionTier::RARELY_DELETE),
                    UnorderedElementsAreArray(row.expected));
    }
}

TEST(CalculateImageIdsToDelete, TheMinimumTierChoosesWhatGoes) {
    const auto tasks =
        by_id({task({"r1", "r2"}, "r2"), task({"a1", "a2"}, "a2", true), task({"d1"}, "d1", false, true)});
    const std::vector<std::string> existing = {"r1", "r2", "a1", "a2", "d1"};
    EXPECT_THAT(calculate_image_ids_to_delete(tasks, {}, existing, DeletionTier::NEVER_DELETE),
                UnorderedElementsAre("r1", "a1", "d1"));
    EXPECT_THAT(calculate_image_ids_to_delete(tasks, {}, existing, DeletionTier::SOMETIMES_DELETE),
                UnorderedElementsAre("d1"));
    EXPECT_THAT(calculate_image_ids_to_delete(tasks, {}, existing, DeletionTier::ALWAYS_DELETE), IsEmpty());
}

TEST(CalculateOrphanedSnapshotIds, OnlyOurUnnamedSnapshotsThatNoRunMayStillRecordGo) {
    // Project "prj" shows through a named snapshot, project "new" only through the built image its
    // task's state holds (the task's first snapshot was interrupted); "other" is another instance's.
    const std::vector<ImageInfo> listed = {
        {"drovanel-prj-snapshot", "named", "sha256:named", "t"},
        {"drovanel-new", "built", "sha256:built", "t"},
        {"drovanel-other-snapshot", "theirs", "sha256:theirs", "t"},
    };
    const auto named_tasks =
        std::vector<TaskImageCleanupData>{task({"sha256:named"}, "sha256:named"), task({}, "sha256:built")};
    const struct {
        const char* name;
        ImageInfo candidate;
        std::vector<TaskImageCleanupData> more_tasks;
        std::vector<std::string> active;
        std::unordered_set<std::string> tagged_here;
        bool is_removed;
    } rows[] = {
        {"left by an earlier run", {"drovanel-prj-snapshot", "s", "sha256:o", "t"}, {}, {}, {}, true},
        {"a task's first snapshot, left by an earlier run",
         {"drovanel-new-snapshot", "s", "sha256:o", "t"},
         {},
         {},
         {},
         true},
        {"named by a message of a deleted task: the tiers decide",
         {"drovanel-prj-snapshot", "s", "sha256:o", "t"},
         {task({"sha256:o"}, "x", false, true)},
         {},
         {},
         false},
        {"held by a task's state alone",
         {"drovanel-prj-snapshot", "s", "sha256:o", "t"},
         {task({}, "sha256:o")},
         {},
         {},
         false},
        {"named by its bare digest",
         {"drovanel-prj-snapshot", "s", "sha256:o", "t"},
         {task({"o"}, "x")},
         {},
         {},
         false},
        {"a running container's",
         {"drovanel-prj-snapshot", "s", "sha256:o", "t"},
         {},
         extend_image_ids_with_similar_hashes({"sha256:o"}),
         {},
         false},
        {"tagged by this process: its message may not be stored yet",
         {"drovanel-prj-snapshot", "s", "sha256:o", "t"},
         {},
         {},
         {"drovanel-prj-snapshot:s"},
         false},
        {"tagged here in another project: this one still goes",
         {"drovanel-prj-snapshot", "s", "sha256:o", "t"},
         {},
         {},
         {"drovanel-new-snapshot:s"},
         true},
        {"another instance's project", {"drovanel-other-snapshot", "s", "sha256:o", "t"}, {}, {}, {}, false},
        {"the user's image", {"drovanel-prj", "b_user_image_to_wrap", "sha256:o", "t"}, {}, {}, {}, false},
        {"a built task image", {"drovanel-prj", "rebuilt", "sha256:o", "t"}, {}, {}, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto tasks = named_tasks;
        tasks.insert(tasks.end(), row.more_tasks.begin(), row.more_tasks.end());
        auto images = listed;
        images.push_back(row.candidate);
        const auto removed =
            calculate_orphaned_snapshot_ids(by_id(tasks), images, row.active, row.tagged_here);
        if (row.is_removed) {
            EXPECT_THAT(removed, ElementsAre("sha256:o"));
        } else {
            EXPECT_THAT(removed, IsEmpty());
        }
    }
}

TEST(ExtendImageIdsWithSimilarHashes, AddsThePartAfterTheFirstColonOnce) {
    EXPECT_THAT(extend_image_ids_with_similar_hashes({"sha256:ab", "ab", "plain", "repo:tag:x", "sha256:ab"}),
                UnorderedElementsAre("sha256:ab", "ab", "plain", "repo:tag:x", "tag:x"));
    EXPECT_THAT(extend_image_ids_with_similar_hashes({}), IsEmpty());
}

TEST(ImageInfo, CategoryByTagSuffixThenRepositorySuffix) {
    const struct {
        const char* name;
        ImageInfo image;
        ImageCategory expected;
    } rows[] = {
        {"user image",
         {"drovanel-prj-snapshot", "abc_user_image_to_wrap", "sha256:1", "t"},
         ImageCategory::USER},
        {"snapshot", {"drovanel-prj-snapshot", "abc", "sha256:1", "t"}, ImageCategory::SNAPSHOT},
        {"built task image", {"drovanel-prj", "abc", "sha256:1", "t"}, ImageCategory::WRAPPED},
        {"suffix inside the name only",
         {"drovanel-snapshot-prj", "abc", "sha256:1", "t"},
         ImageCategory::WRAPPED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.image.category(), row.expected);
    }
}

TEST(ParseImageListing, SplitsIntoFourFieldsTheLastKeepingItsSpaces) {
    const auto images = parse_image_listing(
        "drovanel-p-snapshot 0af1 sha256:aa 2026-12-15 03:05:33 +0000 UTC\n"
        "\n"
        "   \t\n"
        "  drovanel-p   <none>\tsha256:bb   2026-12-14 01:00:00 +0000 UTC  \r\n");
    EXPECT_THAT(
        images,
        ElementsAre(ImageInfo{"drovanel-p-snapshot", "0af1", "sha256:aa", "2026-12-15 03:05:33 +0000 UTC"},
                    ImageInfo{"drovanel-p", "<none>", "sha256:bb", "2026-12-14 01:00:00 +0000 UTC"}));
    EXPECT_THAT(parse_image_listing(""), IsEmpty());
    EXPECT_THROW(parse_image_listing("repo tag sha256:aa\n"), DockerOutputFormatError);
}

TEST(ParseHumanSize, ReadsDecimalAndBinaryUnitsToWholeBytes) {
    const struct {
        const char* text;
        std::optional<std::int64_t> expected;
    } rows[] = {
        {"12.5GB", 12'500'000'000},
        {"1.5GiB", 1'610'612'736},
        {"0B", 0},
        {"71.49MB", 71'490'000},
        {"512kB", 512'000},
        {"3KiB", 3072},
        {"2TB", 2'000'000'000'000},
        {"1.25TiB", 1'374'389'534'720},
        {"1.0000001kB", 1000},  // below a byte: dropped
        {"7", std::nullopt},
        {"GB", std::nullopt},
        {"", std::nullopt},
        {"1.GB", std::nullopt},
        {".5GB", std::nullopt},
        {"-1GB", std::nullopt},
        {"1e3MB", std::nullopt},
        {"12.5 GB", std::nullopt},
        {"1.5XB", std::nullopt},
        {"N/A", std::nullopt},
        {"9223372036854775807B", 9'223'372'036'854'775'807},
        {"9223372036854775808B", std::nullopt},
        {"99999999TB", std::nullopt},
        {"99999999999999999999999999GB", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_human_size_bytes(row.text), row.expected);
    }
}

TEST(ParseImagesDiskUsage, TakesTheFirstImagesLine) {
    const struct {
        const char* name;
        const char* output;
        std::optional<std::int64_t> expected;
    } rows[] = {
        {"docker's report", "Images 71.49MB\nContainers 0B\nLocal Volumes 0B\nBuild Cache 0B\n", 71'490'000},
        {"first line wins", "Containers 5GB\nImages 1.5GiB\nImages 2GB\n", 1'610'612'736},
        {"no images line", "Containers 0B\n", std::nullopt},
        {"prefix only as a word", "ImagesX 3GB\n", std::nullopt},
        {"size missing", "Images \n", std::nullopt},
        {"size unreadable", "Images lots\nImages 2GB\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_images_disk_usage(row.output), row.expected);
    }
}

}  // namespace
}  // namespace drovanel
