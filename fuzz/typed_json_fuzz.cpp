// Typed JSON on any text, read by its markers and as a cached LLM outcome. Only a SerializationError
// may come out; what reads as the record must write to text that reads back to an equal record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/llm/llm_records.hpp"
#include "core/serialization/typed_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    llm::register_llm_typed_types();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)typed_json::deserialize_from_json(text);
    } catch (const typed_json::SerializationError&) {
    }
    try {
        const auto value =
            typed_json::deserialize_from_json_with_type<llm::CachedCostedLanguageModelResponse>(text);
        const std::string again = typed_json::serialize_to_json(value);
        if (!(typed_json::deserialize_from_json_with_type<llm::CachedCostedLanguageModelResponse>(again) ==
              value)) {
            std::abort();
        }
    } catch (const typed_json::SerializationError&) {
    }
    return 0;
}
