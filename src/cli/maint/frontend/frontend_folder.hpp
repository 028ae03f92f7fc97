#pragma once

// What the frontend tools share: where the frontend lies in the repository and its Node version.
//
//   const auto frontend = frontend_folder(repository_root(group));
//   check_node_version(group, frontend);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/maint/frontend/passed_through.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"

namespace drovanel::maint {

// The frontend, below the repository's root.
inline constexpr std::string_view kFrontendFolder = "drovanel/frontend";

class FrontendToolError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// `git rev-parse --show-toplevel` from the working directory.
std::filesystem::path repository_root(ConcurrencyGroup& group);
std::filesystem::path frontend_folder(const std::filesystem::path& repository_root);

// The trimmed content of the frontend's ".nvmrc"; none when the file is missing.
std::optional<std::string> read_nvmrc(const std::filesystem::path& frontend);

// The same Node version, compared trimmed and with a leading "v" optional on either side.
bool is_same_node_version(std::string_view expected, std::string_view actual);

// Throws FrontendToolError "Node version mismatch: ..." when `node --version` differs from the
// frontend's ".nvmrc" (nothing to compare without one: a warning on standard error).
void check_node_version(ConcurrencyGroup& group, const std::filesystem::path& frontend);

// Replaces the file with `text` whole (never half-written), then prints its resolved path.
void write_file_and_print_path(const std::filesystem::path& file, const std::string& text);

// `path` (relative to the working directory) resolved and made relative to `base`.
std::string rebase_path(const std::string& path, const std::filesystem::path& base);

}  // namespace drovanel::maint
