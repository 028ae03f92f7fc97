#pragma once

// Every completed agent turn commits the task's container into a snapshot image, so images pile up.
// This decides which snapshot images may go, deletes them with the stopped containers made from
// them, and reports image counts and sizes to analytics.
//
// Each image gets the most protective deletion tier that any task listing it gives it; images of
// running containers are never touched. Of the images no task names, only snapshots left behind by
// an interrupted snapshot go (`calculate_orphaned_snapshot_ids`); built task images and the user's
// own never do.
//
//   const auto removal = remove_stale_docker_images(task_facts, settings, group);
//   // drop removal.removed_container_ids from the container records

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "config/settings.hpp"
#include "core/analytics/consent.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/ids/external_ids.hpp"
#include "interfaces/environments/provider.hpp"

namespace drovanel {

// A higher value is more deletable.
enum class DeletionTier {
    // A running container uses it, or it is the last image of a task that is not deleted.
    NEVER_DELETE = 0,
    // An older image of a task that is neither archived nor deleted.
    RARELY_DELETE = 1,
    // An older image of an archived task.
    SOMETIMES_DELETE = 2,
    // An image of a deleted task (or one being deleted).
    ALWAYS_DELETE = 3,
};
BOOST_DESCRIBE_ENUM(DeletionTier, NEVER_DELETE, RARELY_DELETE, SOMETIMES_DELETE, ALWAYS_DELETE)

enum class ImageCategory { USER, SNAPSHOT, WRAPPED };
BOOST_DESCRIBE_ENUM(ImageCategory, USER, SNAPSHOT, WRAPPED)

// One line of the program's image listing.
struct ImageInfo {
    std::string repository;
    std::string tag;
    std::string id;
    std::string created_at;

    // USER for a tag ending in the user-image suffix, else SNAPSHOT for a repository ending in the
    // snapshot suffix, else WRAPPED.
    ImageCategory category() const;
    bool operator==(const ImageInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImageInfo, (), (repository, tag, id, created_at))

struct ImageInfoPayload {
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("snapshot_count", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "Number of drovanel-created snapshot images"),
        analytics::with_consent("total_snapshot_bytes", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "Space used by drovanel-created snapshot images"),
        analytics::with_consent("total_image_bytes", analytics::ConsentLevel::PRODUCT_ANALYTICS,
                                "Space used by all docker images, not just drovanel-created images"),
    };
    std::optional<std::int64_t> snapshot_count;
    std::optional<std::int64_t> total_snapshot_bytes;
    std::optional<std::int64_t> total_image_bytes;
    bool operator==(const ImageInfoPayload&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImageInfoPayload, (), (snapshot_count, total_snapshot_bytes, total_image_bytes))
DROVANEL_POSTHOG_PAYLOAD(ImageInfoPayload);

namespace image_deletion_detail {

// The tier one task gives one image.
DeletionTier classify_image_tier(const std::string& image_id,
                                 const TaskImageCleanupData& associated_task_metadata);

// For every image id any task lists, the tasks listing it, in the map's order.
std::vector<std::pair<std::string, std::vector<TaskID>>> get_task_ids_by_image_id(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id);

// A tier for every listed image: NEVER_DELETE when active, else the lowest tier its tasks give it.
std::vector<std::pair<std::string, DeletionTier>> get_tier_by_image_id(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
    const std::vector<std::string>& active_image_ids);

// Docker's refusal names only objects that do not exist (any longer).
bool names_only_vanished_objects(std::string_view docker_stderr);

// The formatted lines of `docker inspect` for the objects still there: listings race with other
// callers removing containers, and one gone between listing and inspection must not fail the rest.
// Any other failure raises ProcessError.
std::vector<std::string> inspect_still_existing(ConcurrencyGroup& concurrency_group, std::string_view format,
                                                const std::vector<std::string>& object_ids);

}  // namespace image_deletion_detail

// The listed images that exist and whose tier is above `minimum_deletion_tier`; no duplicates, in no
// particular order.
std::vector<std::string> calculate_image_ids_to_delete(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
    const std::vector<std::string>& active_image_ids, const std::vector<std::string>& existing_image_ids,
    DeletionTier minimum_deletion_tier);

// The snapshot images a run killed between a commit and the message naming it left behind: those
// of `images` that no task names (in its messages or its state, by full id or bare digest), that no
// running container uses, and that belong to a project whose images the tasks name (another
// instance may share the prefix and the engine). One this process tagged (`tagged_by_this_process`,
// "<repository>:<tag>") stays: its message may not be stored yet, while an earlier run's never
// will be. No duplicates, in listing order.
std::vector<std::string> calculate_orphaned_snapshot_ids(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id, const std::vector<ImageInfo>& images,
    const std::vector<std::string>& active_image_ids,
    const std::unordered_set<std::string>& tagged_by_this_process);

// The ids plus, for each id holding ":", its part after the first ":" ("sha256:<digest>" also gives
// the bare digest), so that full and bare digests compare equal. No duplicates, in no particular order.
std::vector<std::string> extend_image_ids_with_similar_hashes(const std::vector<std::string>& image_ids);

// ---- Reading Docker's output (outside input: each refuses what it cannot read) ----

// Malformed output of a docker command.
class DockerOutputFormatError : public ValueError {
  public:
    using ValueError::ValueError;
};

// Lines of "{{.Repository}} {{.Tag}} {{.ID}} {{.CreatedAt}}": blank lines are skipped; a line with
// fewer than four fields is refused.
std::vector<ImageInfo> parse_image_listing(std::string_view output);

// "12.5GB", "1.5GiB", "0B": whole bytes (decimal multiples for kB, MB, GB, TB; powers of 1024 for
// KiB, MiB, GiB, TiB). Absent for anything else, or for a size beyond 64 bits.
std::optional<std::int64_t> parse_human_size_bytes(std::string_view text);

// The size of the first line beginning with "Images " in "{{.Type}} {{.Size}}" lines; absent when
// there is none or it cannot be read.
std::optional<std::int64_t> parse_images_disk_usage(std::string_view output);

// ---- Docker operations ----

// The program's images: those whose reference starts with the environment prefix. ProviderError
// "Provider is unavailable: ..." when Docker is down; the process error when the listing fails
// while Docker is up.
std::vector<ImageInfo> get_current_drovanel_images_info(ConcurrencyGroup& concurrency_group,
                                                        const DrovanelSettings& settings);

// The ids of the images of all running containers, without duplicates. ProviderError when Docker is
// down; other failures are logged and give an empty result.
std::vector<std::string> get_image_ids_with_running_containers(ConcurrencyGroup& concurrency_group);

struct ImageDeletionResult {
    bool is_deleted = false;
    std::vector<DockerContainerID> removed_container_ids;
};

// Removes the image's stopped containers, then the image. Only containers made from exactly this
// image go: those of images built on top of it (a fork's or a restart's) keep their work. Failures
// are logged (a refusal because a running container uses the image is not) and reported as not
// deleted.
ImageDeletionResult delete_docker_image_and_any_stopped_containers(const std::string& image_id,
                                                                   ConcurrencyGroup& concurrency_group);

// The bytes used by all Docker images; absent when Docker's report has no readable image size.
// ProviderError "Failed to run docker system df" when the report cannot be had.
std::optional<std::int64_t> get_images_disk_usage_bytes(ConcurrencyGroup& concurrency_group);

// The analytics payload for the listed images: the snapshot images' count and summed own-layer
// sizes, measured on 16 threads, beside the total image usage. Throws the first measurement failure.
ImageInfoPayload measure_image_info(ConcurrencyGroup& concurrency_group,
                                    const std::vector<ImageInfo>& image_infos);

// Sends "image_information" with the measured payload. Throws when a measurement fails.
void record_images_to_posthog(ConcurrencyGroup& concurrency_group, const std::vector<ImageInfo>& image_infos);

struct StaleImageRemoval {
    // In deletion order.
    std::vector<std::string> deleted_image_ids;
    // The stopped containers removed with them: their records are to be dropped.
    std::vector<DockerContainerID> removed_container_ids;
};

// The stale-image pass: lists the program's images and reports them to analytics (a failure there
// is logged and the pass goes on), then deletes, one after the other, the orphaned snapshots and the
// existing images whose tier is SOMETIMES_DELETE or ALWAYS_DELETE, except those of running
// containers. ProviderError when Docker is down (nothing is deleted then); per-image failures are
// logged and skipped.
StaleImageRemoval remove_stale_docker_images(const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
                                             const DrovanelSettings& settings,
                                             ConcurrencyGroup& concurrency_group);

}  // namespace drovanel
