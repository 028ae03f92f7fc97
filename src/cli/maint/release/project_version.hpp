#pragma once

// The product version's home: `drovanel.toml` at the repository root, `[project]` with `version`
// (a PEP 440 version such as "1.4.0rc1"). The build reads it too (CMake), so a release commit that
// writes it changes the version the program reports.
//
//   const auto manifest = find_project_manifest(cwd);
//   write_project_version(manifest, next_version(read_project_version(manifest), VersionComponent::MINOR));

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"

namespace drovanel::maint {

inline constexpr std::string_view kProjectManifestName = "drovanel.toml";
// Written by `create-version-file` below the repository root; kept out of version control.
inline constexpr std::string_view kVersionFilePath = "resources/_version";

class ProjectManifestError : public ExpectedError {
  public:
    using ExpectedError::ExpectedError;
};

// The nearest drovanel.toml in `start` or a folder above it. ProjectManifestError when none.
std::filesystem::path find_project_manifest(const std::filesystem::path& start);

// `[project].version`. ProjectManifestError when the file is no TOML or has no such string.
std::string read_project_version(const std::filesystem::path& manifest);

// Rewrites only the value of the `version` line of `[project]`: comments, order and layout stay.
// Written atomically. ProjectManifestError, with nothing written, when the line is not a plain
// one-line string that the rewrite can replace.
void write_project_version(const std::filesystem::path& manifest, std::string_view version);

// The same of the manifest's text; `source` names it in errors.
std::string project_version_of(std::string_view text, const std::string& source);

// The manifest's text with the version replaced (what `write_project_version` writes).
std::string with_project_version(std::string_view manifest_text, std::string_view version);

// The product version in the desktop shell's semantic-version form ("1.4.0rc2" -> "1.4.0-rc.2").
std::string dev_semver(const std::filesystem::path& manifest);

// `git rev-parse [--short] HEAD` in `repo`; ProcessError when git fails.
std::string dev_git_sha(const std::filesystem::path& repo, bool is_short = true);

// The generated version file's text.
std::string version_file_text(std::string_view version, std::string_view git_sha);

}  // namespace drovanel::maint
