#pragma once

// The two commit records of the git helpers.

#include <string>

#include <boost/describe.hpp>

#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"

namespace drovanel {

// Author and committer times of a commit, each an ISO 8601 date and time.
struct CommitTimestamp {
    static constexpr std::string_view required_fields[] = {"author_ts", "committer_ts"};

    std::string author_ts;
    std::string committer_ts;

    // Throws ValidationError ("Invalid git timestamp: <value>") for a text that is no date and time.
    void validate() const;
    // Validated.
    static CommitTimestamp build(std::string author_ts, std::string committer_ts);

    bool operator==(const CommitTimestamp&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommitTimestamp, (), (author_ts, committer_ts))

struct CommitMetadata {
    static constexpr ModelKind model_kind = ModelKind::FROZEN;

    std::string commit;
    std::string tree_hash;
    std::string message;
    CommitTimestamp commit_time;

    // The message up to its first line feed.
    std::string subject() const;
    // The message after its first line feed; the whole message when it has none.
    std::string body() const;

    bool operator==(const CommitMetadata&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommitMetadata, (), (commit, tree_hash, message, commit_time))

}  // namespace drovanel
