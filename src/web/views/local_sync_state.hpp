#pragma once

// The local-sync badge of a task as the frontend shows it. The sync session itself (Pairing Mode)
// reports through messages on the paired task; these records are what the views make of them.

#include <optional>
#include <string_view>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/time.hpp"
#include "interfaces/messages/system_messages.hpp"

namespace drovanel {

enum class LocalSyncStatus { INACTIVE, ACTIVE, ACTIVE_SYNCING, PAUSED };
BOOST_DESCRIBE_ENUM(LocalSyncStatus, INACTIVE, ACTIVE, ACTIVE_SYNCING, PAUSED)

struct LocalSyncState {
    static constexpr std::string_view required_fields[] = {"status", "last_updated"};
    LocalSyncStatus status = LocalSyncStatus::INACTIVE;
    std::optional<Timestamp> last_updated;
    std::vector<LocalSyncNoticeUnion> notices;
    bool is_resumption = false;
    bool operator==(const LocalSyncState&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalSyncState, (), (status, last_updated, notices, is_resumption))

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::LocalSyncState);
