// Stored JSON columns and durations on any text: what loads must write to a text that loads to the
// same record; what fails, fails as a validation error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ids/typeid_errors.hpp"
#include "core/models/json.hpp"
#include "database/models/duration.hpp"
#include "database/models/records.hpp"
#include "interfaces/messages/message_types.hpp"

namespace {

template <class T>
void round_trip(std::string_view text) {
    try {
        const T loaded = drovanel::model_load_json<T>(text);
        if (drovanel::model_load_json<T>(drovanel::model_dump_json(loaded)) != loaded) std::abort();
    } catch (const drovanel::ValidationError&) {
    } catch (const drovanel::TypeIDError&) {  // an id of the wrong form fails with the id's own error
    } catch (const drovanel::TypeIDPrefixMismatchError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto duration = drovanel::parse_iso8601_duration(text)) {
        if (drovanel::parse_iso8601_duration(drovanel::format_iso8601_duration(*duration)) != duration)
            std::abort();
    }
    round_trip<drovanel::TaskInputTypes>(text);
    round_trip<drovanel::TaskStateTypes>(text);
    round_trip<drovanel::SavedAgentMessage>(text);
    return 0;
}
