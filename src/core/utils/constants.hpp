#pragma once

// Server-wide constants that several modules share.

#include <string_view>

#include "core/ids/external_ids.hpp"

namespace drovanel {

// `log_type` of log records that a task's command log shows to the user.
inline constexpr std::string_view USER_FACING_LOG_TYPE = "command_log";
// `log_type` of task-update log records.
inline constexpr std::string_view MESSAGE_LOG_TYPE = "message_log";

// User of anonymous sessions and of periodic jobs.
inline const UserReference ANONYMOUS_USER_REFERENCE{"777777777"};
// Organization of anonymous sessions.
inline const OrganizationReference ANONYMOUS_ORGANIZATION_REFERENCE{"77777777-7777-7777-7777-777777777777"};

// Relative to the root of the product's source repository; written and read by maintainer tooling.
inline constexpr std::string_view TEST_IMAGE_METADATA_CACHE_PATH =
    "drovanel/docker/cached_modal_docker_cache.json";
inline constexpr std::string_view TEST_DOCKERFILE_PATH = "drovanel/docker/Dockerfile.slim";

// Resources of the installed server, relative to its resource root.
inline constexpr std::string_view CONTROL_PLANE_TAG_PATH = "primitives/hashes/control_plane_tag.txt";
inline constexpr std::string_view CONTROL_PLANE_LOCAL_TAG_PATH =
    "primitives/hashes/control_plane_local_tag.txt";
inline constexpr std::string_view CONTROL_PLANE_MANIFEST_PATH =
    "primitives/hashes/control_plane_manifests.json";

}  // namespace drovanel
