#include "providers/docker/image_deletion.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/analytics/posthog.hpp"
#include "core/concurrency/thread_pool.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/enum.hpp"
#include "core/processes/process_errors.hpp"
#include "interfaces/environments/environment_prefix.hpp"
#include "providers/docker/docker_environment.hpp"
#include "providers/docker/docker_output.hpp"

namespace drovanel {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n\v\f";
constexpr std::size_t kImageInspectorWorkers = 16;

// Room for a 64-bit size times a unit, so that sizes are read exactly.
__extension__ using Uint128 = unsigned __int128;

bool is_space(char c) {
    return kWhitespace.find(c) != std::string_view::npos;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The stripped, non-blank lines.
std::vector<std::string> non_blank_lines(std::string_view text) {
    std::vector<std::string> result;
    for (const auto line : lines_of(text)) {
        const auto content = strip_blanks(line);
        if (!content.empty()) result.emplace_back(content);
    }
    return result;
}

// Up to `count` whitespace-separated fields; the last one takes the rest of the text.
std::vector<std::string_view> split_fields(std::string_view text, std::size_t count) {
    std::vector<std::string_view> fields;
    text = strip_blanks(text);
    while (!text.empty()) {
        if (fields.size() + 1 == count) {
            fields.push_back(text);
            break;
        }
        std::size_t end = 0;
        while (end < text.size() && !is_space(text[end])) ++end;
        fields.push_back(text.substr(0, end));
        text = strip_blanks(text.substr(end));
    }
    return fields;
}

void append_unique(std::vector<std::string>& ids, std::unordered_set<std::string>& seen, std::string id) {
    if (seen.insert(id).second) ids.push_back(std::move(id));
}

// The id without its digest prefix, so "sha256:ab" and "ab" name the same image.
std::string_view bare_digest(std::string_view image_id) {
    const auto colon = image_id.find(':');
    return colon == std::string_view::npos ? image_id : image_id.substr(colon + 1);
}

// The project's repository: the snapshot suffix dropped, so that a project's snapshots and its
// built task images compare equal.
std::string_view project_repository(const ImageInfo& image) {
    std::string_view repository = image.repository;
    if (repository.ends_with(kSnapshotSuffix)) repository.remove_suffix(kSnapshotSuffix.size());
    return repository;
}

// The down status, or nothing while Docker answers.
std::optional<DownStatus> docker_down_status(ConcurrencyGroup& concurrency_group) {
    auto status = get_docker_status(concurrency_group);
    if (const auto* down = std::get_if<DownStatus>(&status)) return *down;
    return std::nullopt;
}

// Runs a command of the image clean-up: checked, no time-out (as Docker itself takes its time).
FinishedProcess docker(ConcurrencyGroup& concurrency_group, std::vector<std::string> command) {
    return concurrency_group.run_process_to_completion(std::move(command), {.is_checked = true});
}

}  // namespace

namespace image_deletion_detail {

bool names_only_vanished_objects(std::string_view docker_stderr) {
    bool any = false;
    for (const auto& line : non_blank_lines(std::string(docker_stderr))) {
        if (!line.starts_with("Error: No such object:") &&
            !line.starts_with("Error response from daemon: No such container:"))
            return false;
        any = true;
    }
    return any;
}

std::vector<std::string> inspect_still_existing(ConcurrencyGroup& concurrency_group, std::string_view format,
                                                const std::vector<std::string>& object_ids) {
    if (object_ids.empty()) return {};
    std::vector<std::string> command = {"docker", "inspect", "--format=" + std::string(format)};
    command.insert(command.end(), object_ids.begin(), object_ids.end());
    const auto finished =
        concurrency_group.run_process_to_completion(std::move(command), {.is_checked = false});
    if (finished.returncode != 0 && !names_only_vanished_objects(finished.stderr)) finished.check();
    return non_blank_lines(finished.stdout);
}

}  // namespace image_deletion_detail

ImageCategory ImageInfo::category() const {
    if (tag.ends_with(kUserImageSuffix)) return ImageCategory::USER;
    if (repository.ends_with(kSnapshotSuffix)) return ImageCategory::SNAPSHOT;
    return ImageCategory::WRAPPED;
}

namespace image_deletion_detail {

DeletionTier classify_image_tier(const std::string& image_id,
                                 const TaskImageCleanupData& associated_task_metadata) {
    if (associated_task_metadata.is_deleted) return DeletionTier::ALWAYS_DELETE;
    if (image_id == associated_task_metadata.last_image_id) return DeletionTier::NEVER_DELETE;
    if (associated_task_metadata.is_archived) return DeletionTier::SOMETIMES_DELETE;
    return DeletionTier::RARELY_DELETE;
}

std::vector<std::pair<std::string, std::vector<TaskID>>> get_task_ids_by_image_id(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id) {
    std::vector<std::pair<std::string, std::vector<TaskID>>> result;
    std::map<std::string, std::size_t> index_by_image_id;
    for (const auto& [task_id, metadata] : task_metadata_by_task_id) {
        for (const auto& image_id : metadata.all_image_ids) {
            const auto [found, is_new] = index_by_image_id.emplace(image_id, result.size());
            if (is_new) result.emplace_back(image_id, std::vector<TaskID>{});
            auto& task_ids = result[found->second].second;
            // A task that lists an image twice is one task using it.
            if (task_ids.empty() || task_ids.back() != task_id) task_ids.push_back(task_id);
        }
    }
    return result;
}

std::vector<std::pair<std::string, DeletionTier>> get_tier_by_image_id(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
    const std::vector<std::string>& active_image_ids) {
    const std::set<std::string> active(active_image_ids.begin(), active_image_ids.end());
    std::vector<std::pair<std::string, DeletionTier>> result;
    for (const auto& [image_id, task_ids] : get_task_ids_by_image_id(task_metadata_by_task_id)) {
        if (active.contains(image_id)) {
            log::debug("Image {} is in active image IDs - never delete", image_id);
            result.emplace_back(image_id, DeletionTier::NEVER_DELETE);
            continue;
        }
        auto tier = DeletionTier::ALWAYS_DELETE;
        for (const auto& task_id : task_ids) {
            tier = std::min(tier, classify_image_tier(image_id, task_metadata_by_task_id.at(task_id)));
        }
        log::debug("Image {} has been assigned tier {}", image_id, enum_text(tier));
        result.emplace_back(image_id, tier);
    }
    return result;
}

}  // namespace image_deletion_detail

std::vector<std::string> calculate_image_ids_to_delete(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
    const std::vector<std::string>& active_image_ids, const std::vector<std::string>& existing_image_ids,
    DeletionTier minimum_deletion_tier) {
    const std::set<std::string> existing(existing_image_ids.begin(), existing_image_ids.end());
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const auto& [image_id, tier] :
         image_deletion_detail::get_tier_by_image_id(task_metadata_by_task_id, active_image_ids)) {
        if (tier > minimum_deletion_tier && existing.contains(image_id)) {
            log::debug("Adding image {} to deletion list", image_id);
            append_unique(result, seen, image_id);
        }
    }
    return result;
}

std::vector<std::string> calculate_orphaned_snapshot_ids(
    const TaskImageCleanupDataByTaskId& task_metadata_by_task_id, const std::vector<ImageInfo>& images,
    const std::vector<std::string>& active_image_ids,
    const std::unordered_set<std::string>& tagged_by_this_process) {
    std::vector<std::string> named_ids;
    for (const auto& [task_id, metadata] : task_metadata_by_task_id) {
        named_ids.insert(named_ids.end(), metadata.all_image_ids.begin(), metadata.all_image_ids.end());
        if (!metadata.last_image_id.empty()) named_ids.push_back(metadata.last_image_id);
    }
    const auto extended_named_ids = extend_image_ids_with_similar_hashes(named_ids);
    const std::set<std::string, std::less<>> named(extended_named_ids.begin(), extended_named_ids.end());
    const std::set<std::string, std::less<>> active(active_image_ids.begin(), active_image_ids.end());
    const auto is_among = [](const std::set<std::string, std::less<>>& ids, const std::string& image_id) {
        return ids.contains(image_id) || ids.contains(bare_digest(image_id));
    };

    std::set<std::string, std::less<>> our_projects;
    std::set<std::string> spared_ids;
    for (const auto& image : images) {
        if (is_among(named, image.id)) our_projects.emplace(project_repository(image));
        if (tagged_by_this_process.contains(image.repository + ":" + image.tag)) spared_ids.insert(image.id);
    }
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const auto& image : images) {
        if (image.category() != ImageCategory::SNAPSHOT || is_among(named, image.id) ||
            is_among(active, image.id) || spared_ids.contains(image.id) ||
            !our_projects.contains(project_repository(image)))
            continue;
        log::debug("Adding orphaned snapshot image {} to deletion list", image.id);
        append_unique(result, seen, image.id);
    }
    return result;
}

std::vector<std::string> extend_image_ids_with_similar_hashes(const std::vector<std::string>& image_ids) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const auto& image_id : image_ids) {
        append_unique(result, seen, image_id);
        if (image_id.find(':') != std::string::npos)
            append_unique(result, seen, std::string(bare_digest(image_id)));
    }
    return result;
}

std::vector<ImageInfo> parse_image_listing(std::string_view output) {
    std::vector<ImageInfo> images;
    for (const auto& line : non_blank_lines(output)) {
        const auto fields = split_fields(line, 4);
        if (fields.size() < 4) throw DockerOutputFormatError("Unexpected line in the image listing: " + line);
        images.push_back({.repository = std::string(fields[0]),
                          .tag = std::string(fields[1]),
                          .id = std::string(fields[2]),
                          .created_at = std::string(fields[3])});
    }
    return images;
}

std::optional<std::int64_t> parse_human_size_bytes(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return text.substr(start, at - start);
    };
    const auto whole = digits();
    if (whole.empty()) return std::nullopt;
    std::string_view fraction;
    if (at < text.size() && text[at] == '.') {
        ++at;
        fraction = digits();
        if (fraction.empty()) return std::nullopt;
    }
    std::string unit(text.substr(at));
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::map<std::string, Uint128, std::less<>> multipliers = {
        {"b", 1},
        {"kb", 1000},
        {"mb", 1000ULL * 1000},
        {"gb", 1000ULL * 1000 * 1000},
        {"tb", 1000ULL * 1000 * 1000 * 1000},
        {"kib", 1ULL << 10},
        {"mib", 1ULL << 20},
        {"gib", 1ULL << 30},
        {"tib", 1ULL << 40},
    };
    const auto multiplier = multipliers.find(unit);
    if (multiplier == multipliers.end()) return std::nullopt;

    constexpr auto kLimit = static_cast<Uint128>(std::numeric_limits<std::int64_t>::max());
    Uint128 bytes = 0;
    for (const char c : whole) {
        bytes = bytes * 10 + static_cast<unsigned>(c - '0');
        if (bytes > kLimit) return std::nullopt;
    }
    bytes *= multiplier->second;
    // Digits past the 18th cannot change the whole bytes of any of these units.
    Uint128 numerator = 0;
    Uint128 denominator = 1;
    for (const char c : fraction.substr(0, 18)) {
        numerator = numerator * 10 + static_cast<unsigned>(c - '0');
        denominator *= 10;
    }
    bytes += numerator * multiplier->second / denominator;
    if (bytes > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

std::optional<std::int64_t> parse_images_disk_usage(std::string_view output) {
    for (const auto line : lines_of(output)) {
        if (!line.starts_with("Images ")) continue;
        const auto fields = split_fields(line, 3);
        if (fields.size() < 2) return std::nullopt;
        return parse_human_size_bytes(fields[1]);
    }
    return std::nullopt;
}

std::vector<ImageInfo> get_current_drovanel_images_info(ConcurrencyGroup& concurrency_group,
                                                        const DrovanelSettings& settings) {
    const std::string prefix = get_environment_prefix(settings);
    FinishedProcess finished;
    try {
        finished = docker(concurrency_group, {"docker", "images", "--quiet", "--no-trunc", "--filter",
                                              "reference=" + prefix + "*",
                                              "--format={{.Repository}} {{.Tag}} {{.ID}} {{.CreatedAt}}"});
    } catch (const ProcessError&) {
        if (const auto down = docker_down_status(concurrency_group)) {
            log::debug("Docker seems to be down, cannot list images");
            throw ProviderError(provider_unavailable_message(*down), std::current_exception());
        }
        throw;
    }
    return parse_image_listing(finished.stdout);
}

std::vector<std::string> get_image_ids_with_running_containers(ConcurrencyGroup& concurrency_group) {
    try {
        const auto container_ids =
            non_blank_lines(docker(concurrency_group, {"docker", "ps", "--quiet"}).stdout);
        std::vector<std::string> image_ids;
        std::unordered_set<std::string> seen;
        for (auto& image_id :
             image_deletion_detail::inspect_still_existing(concurrency_group, "{{.Image}}", container_ids))
            append_unique(image_ids, seen, std::move(image_id));
        return image_ids;
    } catch (const ProcessError&) {
        if (const auto down = docker_down_status(concurrency_group)) {
            log::debug("Docker seems to be down, cannot list running containers");
            throw ProviderError(provider_unavailable_message(*down), std::current_exception());
        }
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Error getting image IDs with running containers");
        return {};
    }
}

namespace {

// The full ids of the stopped containers whose own image is `image_id`. Docker's ancestor filter
// also matches containers of images built on this one, whose work must not go with it.
std::vector<DockerContainerID> stopped_containers_of_exactly(ConcurrencyGroup& concurrency_group,
                                                             const std::string& image_id) {
    const auto candidates =
        non_blank_lines(docker(concurrency_group, {"docker", "ps", "-a", "-q", "-f", "status=exited", "-f",
                                                   "ancestor=" + image_id})
                            .stdout);
    std::vector<DockerContainerID> result;
    for (const auto& line :
         image_deletion_detail::inspect_still_existing(concurrency_group, "{{.Id}} {{.Image}}", candidates)) {
        const auto fields = split_fields(line, 2);
        if (fields.size() == 2 && bare_digest(fields[1]) == bare_digest(image_id))
            result.emplace_back(std::string(fields[0]));
    }
    return result;
}

}  // namespace

ImageDeletionResult delete_docker_image_and_any_stopped_containers(const std::string& image_id,
                                                                   ConcurrencyGroup& concurrency_group) {
    ImageDeletionResult result;
    try {
        std::vector<DockerContainerID> container_ids;
        try {
            container_ids = stopped_containers_of_exactly(concurrency_group, image_id);
        } catch (const ProcessError&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failed to list containers for {image_id}", fmt::arg("image_id", image_id));
            return result;
        }
        for (const auto& container_id : container_ids) {
            try {
                docker(concurrency_group, {"docker", "rm", container_id.str()});
            } catch (const ProcessError&) {
                log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                              "Failed to delete stopped containers for image {image_id}",
                              fmt::arg("image_id", image_id));
                return result;
            }
            result.removed_container_ids.push_back(container_id);
            log::debug("Successfully deleted stopped container {} for image {}", container_id.str(),
                       image_id);
        }
        try {
            docker(concurrency_group, {"docker", "rmi", image_id});
            log::debug("Successfully deleted Docker image: {}", image_id);
            result.is_deleted = true;
            return result;
        } catch (const ProcessError& error) {
            const auto inspected = concurrency_group.run_process_to_completion(
                {"docker", "inspect", image_id}, {.is_checked = false});
            if (inspected.returncode != 0) {
                // Gone after all (removed meanwhile by someone else).
                result.is_deleted = true;
                return result;
            }
            // Docker keeps images of running containers; that is no failure of ours.
            if (error.stderr().find("image is being used by running container") == std::string::npos) {
                log_exception(std::current_exception(), "Failed to delete Docker image {image_id}",
                              fmt::arg("image_id", image_id));
            }
            return result;
        }
    } catch (const std::exception&) {
        log_exception(std::current_exception(), "Error deleting Docker image {image_id}",
                      fmt::arg("image_id", image_id));
        result.is_deleted = false;
        return result;
    }
}

std::optional<std::int64_t> get_images_disk_usage_bytes(ConcurrencyGroup& concurrency_group) {
    FinishedProcess finished;
    try {
        finished = docker(concurrency_group, {"docker", "system", "df", "--format={{.Type}} {{.Size}}"});
    } catch (const ProcessError&) {
        throw ProviderError("Failed to run docker system df", std::current_exception());
    }
    return parse_images_disk_usage(finished.stdout);
}

ImageInfoPayload measure_image_info(ConcurrencyGroup& concurrency_group,
                                    const std::vector<ImageInfo>& image_infos) {
    std::vector<std::string> snapshot_ids;
    for (const auto& image : image_infos) {
        if (image.category() == ImageCategory::SNAPSHOT) snapshot_ids.push_back(image.id);
    }
    ObservableThreadPoolExecutor pool(
        concurrency_group, {.max_workers = kImageInspectorWorkers, .thread_name_prefix = "ImageInspector"});
    return pool.run([&](ObservableThreadPoolExecutor& workers) {
        auto total_image_bytes =
            workers.submit([&] { return get_images_disk_usage_bytes(concurrency_group); });
        const auto sizes = workers.map(
            [&](const std::string& image_id) {
                return get_unique_snapshot_size_bytes(concurrency_group, image_id);
            },
            snapshot_ids);
        std::int64_t total_snapshot_bytes = 0;
        for (const auto size : sizes) total_snapshot_bytes += size;
        return ImageInfoPayload{.snapshot_count = static_cast<std::int64_t>(snapshot_ids.size()),
                                .total_snapshot_bytes = total_snapshot_bytes,
                                .total_image_bytes = total_image_bytes.get()};
    });
}

void record_images_to_posthog(ConcurrencyGroup& concurrency_group,
                              const std::vector<ImageInfo>& image_infos) {
    analytics::emit_posthog_event(analytics::PosthogEventModel<ImageInfoPayload>{
        .name = analytics::DrovanelPosthogEvent::IMAGE_INFORMATION,
        .component = analytics::ProductComponent::CROSS_COMPONENT,
        .payload = measure_image_info(concurrency_group, image_infos)});
}

StaleImageRemoval remove_stale_docker_images(const TaskImageCleanupDataByTaskId& task_metadata_by_task_id,
                                             const DrovanelSettings& settings,
                                             ConcurrencyGroup& concurrency_group) {
    const auto images = get_current_drovanel_images_info(concurrency_group, settings);
    // Read after the listing: a snapshot is noted before its commit, so every one of ours listed is here.
    const auto tagged_by_this_process = snapshot_references_tagged_by_this_process();
    try {
        record_images_to_posthog(concurrency_group, images);
    } catch (const std::exception&) {
        // The report is for us; the user's disk is what the clean-up is for.
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Failed to record image information, cleaning up anyway");
    }
    std::vector<std::string> listed_ids;
    for (const auto& image : images) listed_ids.push_back(image.id);
    const auto existing_image_ids = extend_image_ids_with_similar_hashes(listed_ids);
    const auto active_image_ids =
        extend_image_ids_with_similar_hashes(get_image_ids_with_running_containers(concurrency_group));
    // Orphans first: nothing is built on them, and Docker keeps a parent while a child image exists.
    auto image_ids_to_delete = calculate_orphaned_snapshot_ids(task_metadata_by_task_id, images,
                                                               active_image_ids, tagged_by_this_process);
    for (auto& image_id : calculate_image_ids_to_delete(task_metadata_by_task_id, active_image_ids,
                                                        existing_image_ids, DeletionTier::RARELY_DELETE))
        image_ids_to_delete.push_back(std::move(image_id));

    StaleImageRemoval removal;
    std::vector<std::string> failed_image_ids;
    for (const auto& image_id : image_ids_to_delete) {
        auto deletion = delete_docker_image_and_any_stopped_containers(image_id, concurrency_group);
        removal.removed_container_ids.insert(removal.removed_container_ids.end(),
                                             deletion.removed_container_ids.begin(),
                                             deletion.removed_container_ids.end());
        (deletion.is_deleted ? removal.deleted_image_ids : failed_image_ids).push_back(image_id);
    }
    log::debug("Successfully deleted {} Docker images: {}", removal.deleted_image_ids.size(),
               fmt::join(removal.deleted_image_ids, ", "));
    if (!failed_image_ids.empty()) {
        log::debug("{} images failed to delete: {}", failed_image_ids.size(),
                   fmt::join(failed_image_ids, ", "));
    }
    return removal;
}

}  // namespace drovanel
