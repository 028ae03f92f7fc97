#include "cli/maint/changelog/merge_commit.hpp"

#include <algorithm>
#include <regex>

#include "core/models/json.hpp"
#include "core/utils/text.hpp"

DROVANEL_DEFINE_JSON(drovanel::maint::MergeCommit);

namespace drovanel::maint {

namespace {

// Every distinct match of group 1 (or the whole match), in order, through `transform`.
template <class Transform>
std::vector<std::string> distinct_matches(std::string_view text, const std::regex& pattern, int group,
                                          Transform transform) {
    std::vector<std::string> found;
    const std::string subject(text);
    for (auto it = std::sregex_iterator(subject.begin(), subject.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        std::string value = transform((*it)[group].str());
        if (std::find(found.begin(), found.end(), value) == found.end()) found.push_back(std::move(value));
    }
    return found;
}

}  // namespace

std::string merge_commit_json_line(const MergeCommit& commit) {
    return model_dump_json(commit);
}

std::optional<std::string> bump_version_of(std::string_view one_line) {
    static const std::regex kBump(R"(automated/bump[_-]\w*[_-]v(\d+\.\d+\.\d+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(one_line.begin(), one_line.end(), match, kBump)) return std::nullopt;
    return match[1].str();
}

std::vector<std::string> find_ticket_keys(std::string_view text) {
    static const std::regex kTicket(R"(\b((?:CAP|PROD)-\d+)\b)", std::regex::icase);
    return distinct_matches(text, kTicket, 1, [](std::string key) { return ascii_upper(key); });
}

std::vector<std::string> find_discord_links(std::string_view text) {
    static const std::regex kLink(R"(https://discord\.com/channels/\S+)");
    return distinct_matches(text, kLink, 0, [](std::string link) { return link; });
}

}  // namespace drovanel::maint
