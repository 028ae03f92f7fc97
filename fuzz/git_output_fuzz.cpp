// git's machine-readable output (status entries, NUL lists, reflog lines) as any bytes: counts stay
// within the number of entries, list pieces never hold the delimiter, the branch scan keeps at most
// five distinct names.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "services/git_repo/local_git_repos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const drovanel::GitRepoFileStatus files = drovanel::parse_git_status_porcelain(text);
    const auto entries = static_cast<int>(std::count(text.begin(), text.end(), '\0')) + 1;
    for (const int count : {files.unstaged, files.staged, files.untracked, files.deleted}) {
        if (count < 0 || count > entries) std::abort();
    }
    if (files.staged + files.untracked > entries) std::abort();

    for (const std::string& piece : drovanel::split_git_output_list(text)) {
        if (piece.empty() || piece.find('\0') != std::string::npos) std::abort();
    }

    const auto now = std::chrono::steady_clock::time_point{};
    const auto branches = drovanel::scan_reflog_for_recent_branches(
        text, now, {.is_branch = [](const std::string&) { return true; }, .clock = [&] { return now; }});
    if (branches.size() > drovanel::kMaxRecentBranches) std::abort();
    if (std::set<std::string>(branches.begin(), branches.end()).size() != branches.size()) std::abort();
    return 0;
}
