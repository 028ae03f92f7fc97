// The Docker provider's container record file, on any text: reading never fails but by refusing the
// record, and a record read back from its own text is the same and writes the same text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/errors.hpp"
#include "providers/docker/docker_provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto record = drovanel::parse_docker_container_record(input);
        const std::string text = drovanel::serialize_docker_container_record(record);
        if (text.find('\n') != std::string::npos) std::abort();
        const auto again = drovanel::parse_docker_container_record(text);
        if (again != record || drovanel::serialize_docker_container_record(again) != text) std::abort();
    } catch (const drovanel::ValueError&) {
    }
    return 0;
}
