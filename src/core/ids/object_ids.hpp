#pragma once

// Every type-prefixed id type of the system and its tag.

#include <string_view>

#include "core/ids/object_id.hpp"

namespace drovanel {

struct TaskID : TypedObjectID<TaskID> {
    static constexpr std::string_view tag = "tsk";
    using TypedObjectID::TypedObjectID;
};

struct ProjectID : TypedObjectID<ProjectID> {
    static constexpr std::string_view tag = "prj";
    using TypedObjectID::TypedObjectID;
};

// The `message_id` of every message.
struct AgentMessageID : TypedObjectID<AgentMessageID> {
    static constexpr std::string_view tag = "agm";
    using TypedObjectID::TypedObjectID;
};

// One request scope: an HTTP request, a periodic job or an internal operation.
struct RequestID : TypedObjectID<RequestID> {
    static constexpr std::string_view tag = "rqst";
    using TypedObjectID::TypedObjectID;
};

struct UserSettingsID : TypedObjectID<UserSettingsID> {
    static constexpr std::string_view tag = "usr";
    using TypedObjectID::TypedObjectID;
};

struct ImageID : TypedObjectID<ImageID> {
    static constexpr std::string_view tag = "img";
    using TypedObjectID::TypedObjectID;
};

// An image of the local provider. A value stays "loc_img" when held as an ImageID.
struct LocalImageID : TypedObjectID<LocalImageID, ImageID> {
    static constexpr std::string_view tag = "loc_img";
    using TypedObjectID::TypedObjectID;
};

struct TransactionID : TypedObjectID<TransactionID> {
    static constexpr std::string_view tag = "txn";
    using TypedObjectID::TypedObjectID;
};

// One row of the insert-only snapshot tables.
struct ObjectSnapshotID : TypedObjectID<ObjectSnapshotID> {
    static constexpr std::string_view tag = "snap";
    using TypedObjectID::TypedObjectID;
};

// One run of a check.
struct RunID : TypedObjectID<RunID> {
    static constexpr std::string_view tag = "run";
    using TypedObjectID::TypedObjectID;
};

struct FixID : TypedObjectID<FixID> {
    static constexpr std::string_view tag = "fix";
    using TypedObjectID::TypedObjectID;
};

struct NotificationID : TypedObjectID<NotificationID> {
    static constexpr std::string_view tag = "ntf";
    using TypedObjectID::TypedObjectID;
};

// One output of a check.
struct CheckOutputID : TypedObjectID<CheckOutputID> {
    static constexpr std::string_view tag = "chko";
    using TypedObjectID::TypedObjectID;
};

}  // namespace drovanel
