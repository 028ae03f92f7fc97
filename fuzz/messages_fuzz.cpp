// Messages as they arrive from the frontend and from stored rows, on any text. What decodes must
// dump, in either key style, to text that decodes to an equal message and dumps to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/typeid_errors.hpp"
#include "core/models/json.hpp"
#include "interfaces/messages/message_types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<drovanel::AnyMessage> first;
    try {
        first.emplace(drovanel::decode_message_json<drovanel::MessageTypes>(text));
    } catch (const drovanel::ValidationError&) {
        return 0;
    } catch (const drovanel::TypeIDError&) {
        return 0;
    } catch (const drovanel::TypeIDPrefixMismatchError&) {
        return 0;
    }
    for (bool is_camel_case : {false, true}) {
        const drovanel::json::DumpOptions options{.is_camel_case = is_camel_case, .is_secret_revealed = true};
        const std::string dumped = drovanel::model_dump_json(*first, options);
        const drovanel::AnyMessage second = drovanel::decode_message_json<drovanel::MessageTypes>(dumped);
        if (!(second == *first) || drovanel::model_dump_json(second, options) != dumped) std::abort();
    }
    return 0;
}
