#pragma once

// The files of an exported repository state. The task set-up replays them in a container: it copies
// the git folder over the container's, restores the work tree to the index, applies the patch with
// `git apply --binary` and unpacks the archive.
//
//   <target>/.git                   the git folder without objects/: index, refs, HEAD, logs
//   <target>/tracked_changes.patch  the unstaged changes of tracked files, binary ones included
//   <target>/untracked_files.tar    every untracked file that is not ignored, paths from the root

#include <string_view>

namespace drovanel {

inline constexpr std::string_view kTrackedChangesPatchfileName = "tracked_changes.patch";
inline constexpr std::string_view kUntrackedFilesTarballName = "untracked_files.tar";

}  // namespace drovanel
