#include "interfaces/code_check/issues.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/models/json.hpp"
#include "core/utils/text.hpp"

namespace drovanel {

std::string Issue::summary_line() const {
    return fmt::format("{}: {}/{}", enum_text(severity), key.command, key.identifier);
}

std::string IdentifiedIssue::summary_line() const {
    std::string line = fmt::format("{} message={}", Issue::summary_line(), quoted_literal(message));
    if (issue_location) line += fmt::format(" ({})", *issue_location);
    return line;
}

std::optional<IssueID> new_issue_id() {
    return generate_id();
}

std::vector<LineRange> LineRange::build_from_substring(std::string_view file_contents,
                                                       std::string_view substring) {
    std::vector<LineRange> ranges;
    // An empty needle would be found at the same place forever.
    if (substring.empty()) return ranges;
    std::size_t character_offset = 0;
    std::int64_t line_offset = 0;
    while (true) {
        const std::size_t found = file_contents.find(substring, character_offset);
        if (found == std::string_view::npos) break;
        const std::size_t found_end = found + substring.size();
        const auto breaks_before =
            std::count(file_contents.begin() + static_cast<std::ptrdiff_t>(character_offset),
                       file_contents.begin() + static_cast<std::ptrdiff_t>(found), '\n');
        const auto breaks_inside =
            std::count(file_contents.begin() + static_cast<std::ptrdiff_t>(found),
                       file_contents.begin() + static_cast<std::ptrdiff_t>(found_end), '\n');
        const std::int64_t first_line = line_offset + breaks_before;
        const std::int64_t last_line = first_line + breaks_inside;
        ranges.push_back({first_line, last_line});
        character_offset = found_end;
        line_offset = last_line;
    }
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    return ranges;
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::IssueUnion);
DROVANEL_DEFINE_JSON(drovanel::IdentifiedVerifyIssue);
DROVANEL_DEFINE_JSON(drovanel::LineRange);
DROVANEL_DEFINE_JSON(drovanel::IssueIdentificationDebugInfo);
DROVANEL_DEFINE_JSON(drovanel::IssueIdentifierResult);
