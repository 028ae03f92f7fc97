#pragma once

// The Markdown changelog: a template of our own small language (see changelog_template.md, installed
// beside the program, for the syntax) rendered over the versions, the cut time and the five lists of
// changes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/maint/changelog/merge_commit.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel::maint {

inline constexpr std::string_view kDefaultTemplateName = "changelog_template.md";

// The line without a leading run of "#" followed by blanks (the blanks go too).
std::string_view without_heading_mark(std::string_view line);

// Each line without a leading run of "#" and blanks, then without one leading ">", then after "> ";
// the lines joined by newlines. An empty text stays empty.
std::string strip_headings(std::string_view text);

// The template rendered over a JSON object of values. ChangelogError "Template error: ..." for a
// template that does not parse.
std::string render_template(std::string_view template_text, const json::Json& values);

// The default template: changelog_template.md beside the running program.
std::filesystem::path default_template_path();

// The template (the default when none is given) over start_version, end_version, cut_time and the
// lists features, improvements, bugs, no_linear_ticket and no_label. ChangelogError
// "Template not found: <path>" when the file is missing.
std::string generate_markdown_changelog(std::string_view start_version, std::string_view end_version,
                                        const std::vector<MergeCommit>& commits,
                                        const std::optional<std::string>& cut_time,
                                        const std::optional<std::filesystem::path>& template_path);

}  // namespace drovanel::maint
