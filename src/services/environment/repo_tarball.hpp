#pragma once

// The repository tarball baked into task images: the tracked files plus the git objects, refs and
// logs, made whole or not at all.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"

namespace drovanel {

inline constexpr std::string_view kRepoTarballName = "repo.tar";

// Empties (or creates) the tarball's folder, then archives the files git tracks in
// `active_repo_path` (without the ignored ones) and ".git/objects", ".git/refs" and ".git/logs" into
// `cached_tarball_path`, which appears by a rename once tar succeeded. File names reach tar
// verbatim, NUL-separated: a tracked file named like a tar option is archived as a file. A failing
// git or tar throws ProcessError and leaves the folder empty.
// The names of a NUL-separated list (git's `-z` output), byte for byte: nothing stripped, empty
// pieces dropped.
std::vector<std::string> split_nul_separated_names(std::string_view listed);

void create_archived_repo(const std::filesystem::path& active_repo_path,
                          const std::filesystem::path& cached_tarball_path,
                          ConcurrencyGroup& concurrency_group);

}  // namespace drovanel
