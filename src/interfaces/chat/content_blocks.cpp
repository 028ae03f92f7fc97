#include "interfaces/chat/content_blocks.hpp"

#include "core/models/json.hpp"

namespace drovanel::block_detail {

void check_tool_input(const ToolInput& input, std::string_view type_name, std::string_view field) {
    if (!input.is_object()) {
        throw ValidationError(std::string(type_name),
                              {{std::string(field), "Input should be a valid dictionary"}});
    }
}

}  // namespace drovanel::block_detail

DROVANEL_DEFINE_JSON(drovanel::SimpleToolContent);
DROVANEL_DEFINE_JSON(drovanel::TelvoCLIToolContent);
DROVANEL_DEFINE_JSON(drovanel::ToolResultContentType);
DROVANEL_DEFINE_JSON(drovanel::TextBlock);
DROVANEL_DEFINE_JSON(drovanel::ToolUseBlock);
DROVANEL_DEFINE_JSON(drovanel::ToolResultBlock);
DROVANEL_DEFINE_JSON(drovanel::ToolResultBlockSimple);
DROVANEL_DEFINE_JSON(drovanel::ContentBlockTypes);
DROVANEL_DEFINE_JSON(drovanel::ChatMessage);
