#include "task_checks/check_data.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/models/json.hpp"
#include "core/utils/text.hpp"

namespace drovanel {

std::string CheckRunOutputLocation::message_folder() const {
    return fmt::format("{}/{}/checks/{}", root_data_path, task_id.str(), user_message_id.str());
}

std::string CheckRunOutputLocation::check_folder() const {
    return fmt::format("{}/{}", message_folder(), check_name);
}

std::string CheckRunOutputLocation::run_folder() const {
    return fmt::format("{}/{}", check_folder(), run_id.str());
}

CheckRunOutputLocation CheckRunOutputLocation::build_from_folder(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = trimmed.find('/', start);
        parts.emplace_back(trimmed.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() < 5) throw ValueError(fmt::format("Path must contain at least 5 segments: {}", path));
    const std::size_t last = parts.size() - 1;
    if (parts[last - 3] != "checks")
        throw ValueError(fmt::format("The 4th to last segment must be '/checks/': {}", path));
    std::string root;
    for (std::size_t index = 0; index + 5 <= last; ++index) {
        if (index > 0) root += '/';
        root += parts[index];
    }
    if (root.empty() && last >= 5) root = "/";
    return CheckRunOutputLocation{
        .root_data_path = root,
        .task_id = TaskID(parts[last - 4]),
        .user_message_id = AgentMessageID(parts[last - 2]),
        .run_id = RunID(parts[last]),
        .check_name = parts[last - 1],
    };
}

Suggestion make_check_suggestion(std::string title, std::string description, double severity,
                                 std::vector<SuggestionActionTypes> actions) {
    return Suggestion{.title = std::move(title),
                      .description = std::move(description),
                      .severity_score = NormalizedScore(severity),
                      .confidence_score = NormalizedScore(1.0),
                      .actions = std::move(actions)};
}

std::optional<CheckOutputTypes> parse_check_output(std::string_view line) {
    try {
        return model_load_json<CheckOutputTypes>(strip_whitespace(line));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace drovanel
