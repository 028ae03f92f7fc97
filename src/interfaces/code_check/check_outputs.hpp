#pragma once

// What a check (and the code-check tool) outputs: suggestions with the actions the user can take on
// them, verification evidence and scores.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids/object_ids.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "core/models/score.hpp"
#include "interfaces/code_check/issues.hpp"

namespace drovanel {

// Base of the suggestion actions; never one of its own.
struct SuggestionAction {
    std::int64_t priority_rank = 0;
    bool operator==(const SuggestionAction&) const = default;
};
BOOST_DESCRIBE_STRUCT(SuggestionAction, (), (priority_rank))

// Sends `content` to the agent as the user's next message.
struct UseSuggestionAction : SuggestionAction {
    static constexpr std::string_view object_type = "UseSuggestionAction";
    static constexpr std::string_view required_fields[] = {"content"};
    std::string content;
    bool operator==(const UseSuggestionAction&) const = default;
};
BOOST_DESCRIBE_STRUCT(UseSuggestionAction, (SuggestionAction), (content))

// A link the frontend shows. The URL comes from model output, so only http and https are taken.
struct VisitLinkSuggestionAction : SuggestionAction {
    static constexpr std::string_view object_type = "VisitLinkSuggestionAction";
    static constexpr std::string_view required_fields[] = {"url", "link_text"};
    std::string url;
    std::string link_text;

    void validate() const;
    bool operator==(const VisitLinkSuggestionAction&) const = default;
};
BOOST_DESCRIBE_STRUCT(VisitLinkSuggestionAction, (SuggestionAction), (url, link_text))

using SuggestionActionTypes = std::variant<UseSuggestionAction, VisitLinkSuggestionAction>;

struct Suggestion {
    static constexpr std::string_view object_type = "Suggestion";
    static constexpr std::string_view required_fields[] = {"title", "severity_score", "confidence_score",
                                                           "actions", "original_issues"};
    CheckOutputID id;
    std::string title;
    std::string description;
    NormalizedScore severity_score;    // how severe the issue is
    NormalizedScore confidence_score;  // how sure the suggestion is that the issue is real
    std::vector<SuggestionActionTypes> actions;
    std::vector<IdentifiedVerifyIssue> original_issues;

    void validate() const;
    bool operator==(const Suggestion&) const = default;
};
BOOST_DESCRIBE_STRUCT(Suggestion, (),
                      (id, title, description, severity_score, confidence_score, actions, original_issues))

struct VerificationEvidence {
    static constexpr std::string_view object_type = "VerificationEvidence";
    static constexpr std::string_view required_fields[] = {"id", "question", "answer"};
    CheckOutputID id;
    std::string question;
    std::string answer;
    bool operator==(const VerificationEvidence&) const = default;
};
BOOST_DESCRIBE_STRUCT(VerificationEvidence, (), (id, question, answer))

struct VerificationScore {
    static constexpr std::string_view object_type = "VerificationScore";
    static constexpr std::string_view required_fields[] = {"id", "metric", "value"};
    CheckOutputID id;
    std::string metric;
    double value = 0.0;
    bool operator==(const VerificationScore&) const = default;
};
BOOST_DESCRIBE_STRUCT(VerificationScore, (), (id, metric, value))

using CheckOutputTypes = std::variant<Suggestion, VerificationEvidence, VerificationScore>;

// Whether `url` is an absolute http or https URL with a host.
bool is_http_url(std::string_view url);

}  // namespace drovanel

DROVANEL_DECLARE_JSON(drovanel::SuggestionActionTypes);
DROVANEL_DECLARE_JSON(drovanel::Suggestion);
DROVANEL_DECLARE_JSON(drovanel::VerificationEvidence);
DROVANEL_DECLARE_JSON(drovanel::VerificationScore);
DROVANEL_DECLARE_JSON(drovanel::CheckOutputTypes);
