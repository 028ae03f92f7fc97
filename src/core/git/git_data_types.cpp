#include "core/git/git_data_types.hpp"

#include <vector>

#include "core/models/time.hpp"

namespace drovanel {

void CommitTimestamp::validate() const {
    std::vector<ValidationIssue> issues;
    if (!parse_iso8601(author_ts)) issues.push_back({"author_ts", "Invalid git timestamp: " + author_ts});
    if (!parse_iso8601(committer_ts)) {
        issues.push_back({"committer_ts", "Invalid git timestamp: " + committer_ts});
    }
    if (!issues.empty()) throw ValidationError("CommitTimestamp", std::move(issues));
}

CommitTimestamp CommitTimestamp::build(std::string author_ts, std::string committer_ts) {
    CommitTimestamp timestamp{std::move(author_ts), std::move(committer_ts)};
    timestamp.validate();
    return timestamp;
}

std::string CommitMetadata::subject() const {
    return message.substr(0, message.find('\n'));
}

std::string CommitMetadata::body() const {
    const auto line_end = message.find('\n');
    return line_end == std::string::npos ? message : message.substr(line_end + 1);
}

}  // namespace drovanel
