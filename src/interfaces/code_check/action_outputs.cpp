#include "interfaces/code_check/action_outputs.hpp"

#include "core/models/json.hpp"

namespace drovanel {

bool is_check_output(const ActionOutputUnion& output) {
    return std::holds_alternative<Suggestion>(output) ||
           std::holds_alternative<VerificationEvidence>(output) ||
           std::holds_alternative<VerificationScore>(output);
}

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::ActionOutputUnion);
DROVANEL_DEFINE_JSON(drovanel::UserDisplayOutputUnion);
DROVANEL_DEFINE_JSON(drovanel::ActionOutput);
