#include "interfaces/code_check/check_outputs.hpp"

#include <boost/url/parse.hpp>

#include "core/models/json.hpp"

namespace drovanel {

bool is_http_url(std::string_view url) {
    const auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    const auto scheme = parsed->scheme_id();
    return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
           !parsed->encoded_host().empty();
}

void VisitLinkSuggestionAction::validate() const {
    if (!is_http_url(url)) {
        throw ValidationError("VisitLinkSuggestionAction", {{"url", "Input should be an http or https URL"}});
    }
}

void Suggestion::validate() const {
    if (title.empty()) {
        throw ValidationError("Suggestion", {{"title", "String should have at least 1 character"}});
    }
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::SuggestionActionTypes);
DROVANEL_DEFINE_JSON(drovanel::Suggestion);
DROVANEL_DEFINE_JSON(drovanel::VerificationEvidence);
DROVANEL_DEFINE_JSON(drovanel::VerificationScore);
DROVANEL_DEFINE_JSON(drovanel::CheckOutputTypes);
