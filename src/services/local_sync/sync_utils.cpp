#include "services/local_sync/sync_utils.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

namespace drovanel {

namespace sync_utils_detail {

// The parts of a path as written: empty parts (repeated or trailing slashes) and "." are no parts,
// ".." is one.
std::vector<std::filesystem::path> parts_of(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    return parts;
}

// Walks the parts of a path's text as `parts_of` counts them, without making any: the root is a part
// of its own, empty parts and "." are none. Relevance is asked for every event, so this stays cheap.
class PartCursor {
  public:
    explicit PartCursor(std::string_view text) : rest_(text), is_root_next_(text.starts_with('/')) {}

    // The next part; empty after the last.
    std::string_view next() {
        if (std::exchange(is_root_next_, false)) return "/";
        while (!rest_.empty()) {
            const auto slash = rest_.find('/');
            const std::string_view part = rest_.substr(0, slash);
            rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash + 1);
            if (!part.empty() && part != ".") return part;
        }
        return {};
    }

  private:
    std::string_view rest_;
    bool is_root_next_;
};

bool starts_with_parts(std::string_view query, std::string_view prefix) {
    PartCursor query_parts(query);
    PartCursor prefix_parts(prefix);
    for (std::string_view part = prefix_parts.next(); !part.empty(); part = prefix_parts.next()) {
        if (query_parts.next() != part) return false;
    }
    return true;
}

const MonotonicEpochClock kProcessEpochClock;

}  // namespace sync_utils_detail

bool is_path_under_any(const std::filesystem::path& query_path,
                       const std::vector<std::filesystem::path>& search_paths) {
    return std::any_of(
        search_paths.begin(), search_paths.end(), [&](const std::filesystem::path& search_path) {
            return sync_utils_detail::starts_with_parts(query_path.native(), search_path.native());
        });
}

std::vector<std::filesystem::path> simplify_root_watcher_paths(
    const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> by_depth = paths;
    std::stable_sort(by_depth.begin(), by_depth.end(), [](const auto& a, const auto& b) {
        return sync_utils_detail::parts_of(a).size() < sync_utils_detail::parts_of(b).size();
    });
    std::vector<std::filesystem::path> kept;
    for (const auto& path : by_depth) {
        if (!is_path_under_any(path, kept)) kept.push_back(path);
    }
    return kept;
}

bool is_pause_necessary(const std::vector<LocalSyncNoticeUnion>& notices) {
    return std::any_of(notices.begin(), notices.end(), [](const LocalSyncNoticeUnion& notice) {
        return std::holds_alternative<LocalSyncNoticeOfPause>(notice);
    });
}

SeparatedNotices separate_pause_notices(const std::vector<LocalSyncNoticeUnion>& notices) {
    SeparatedNotices separated;
    for (const auto& notice : notices) {
        std::visit(
            [&](const auto& member) {
                if constexpr (std::is_same_v<std::decay_t<decltype(member)>, LocalSyncNoticeOfPause>) {
                    separated.pause_notices.push_back(member);
                } else {
                    separated.other_notices.emplace_back(member);
                }
            },
            notice);
    }
    return separated;
}

MonotonicEpochClock::MonotonicEpochClock()
    : epoch_at_start_(
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
      monotonic_at_start_(std::chrono::steady_clock::now()) {}

double MonotonicEpochClock::operator()() const {
    return epoch_at_start_ +
           std::chrono::duration<double>(std::chrono::steady_clock::now() - monotonic_at_start_).count();
}

double monotonic_epoch_time() {
    return sync_utils_detail::kProcessEpochClock();
}

}  // namespace drovanel
