#include "interfaces/messages/message.hpp"

#include <fmt/format.h>

#include "core/models/enum.hpp"
#include "core/models/json_fwd.hpp"

namespace drovanel::message_detail {

void check_source(AgentMessageSource source, AgentMessageSource fixed_source) {
    if (source != fixed_source) {
        throw ValidationError("Message",
                              {{"source", fmt::format("Input should be '{}'", enum_text(fixed_source))}});
    }
}

}  // namespace drovanel::message_detail
