// The bodies of the task routes, on any text: each either loads or is refused as invalid input
// (the routes' 422), never with another failure; a generic message is a user message or refused.
// What loads dumps to text that loads to an equal body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"
#include "web/route_answers.hpp"
#include "web/routes/task_message_routes.hpp"
#include "web/routes/task_routes.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
    T body;
    try {
        drovanel::web::HttpRequest request;
        request.body = std::string(text);
        body = drovanel::web::load_body<T>(request);
    } catch (const drovanel::ValidationError&) {
        return;
    }
    const std::string dumped = drovanel::model_dump_json(body, {.is_camel_case = true});
    if (!(drovanel::model_load_json<T>(dumped) == body)) std::abort();
    if constexpr (std::is_same_v<T, drovanel::web::MessageRequest>) {
        try {
            const drovanel::AnyMessage message = drovanel::web::decode_user_message(body.message);
            if (!drovanel::is_member_of<drovanel::UserMessageUnion>(message)) std::abort();
        } catch (const drovanel::ValidationError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 9) {
        case 0:
            round_trip<drovanel::web::StartTaskRequest>(text);
            break;
        case 1:
            round_trip<drovanel::web::ForkTaskRequest>(text);
            break;
        case 2:
            round_trip<drovanel::web::ArchiveTaskRequest>(text);
            break;
        case 3:
            round_trip<drovanel::web::ReadFileRequest>(text);
            break;
        case 4:
            round_trip<drovanel::web::FixTaskRequest>(text);
            break;
        case 5:
            round_trip<drovanel::web::SendMessageRequest>(text);
            break;
        case 6:
            round_trip<drovanel::web::MessageRequest>(text);
            break;
        case 7:
            round_trip<drovanel::web::FeedbackRequest>(text);
            break;
        default:
            round_trip<drovanel::web::SendCommandRequest>(text);
            break;
    }
    return 0;
}
