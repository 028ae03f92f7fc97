// The id and time parsers on any text: what parses must print to a text that parses to the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ids/object_ids.hpp"
#include "core/ids/typeid_codec.hpp"
#include "core/ids/typeid_errors.hpp"
#include "core/models/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto time = drovanel::parse_iso8601(text)) {
        const std::string printed = drovanel::format_iso8601(*time);
        if (drovanel::parse_iso8601(printed) != time) std::abort();
    }

    try {
        const drovanel::TaskID id(text);
        if (drovanel::TaskID(id.str()) != id || drovanel::TaskID(id.suffix()) != id) std::abort();
        if (id.uuid() != drovanel::decode_typeid_suffix(id.suffix())) std::abort();
    } catch (const drovanel::TypeIDError&) {
    } catch (const drovanel::TypeIDPrefixMismatchError&) {
    }

    if (drovanel::is_valid_typeid_suffix(text)) {
        const auto uuid = drovanel::decode_typeid_suffix(text);
        const auto suffix = drovanel::encode_typeid_suffix(uuid);
        if (drovanel::decode_typeid_suffix(std::string_view(suffix.data(), suffix.size())) != uuid)
            std::abort();
    }
    return 0;
}
