// A repository's devcontainer.json on any text: the definition reader and the hooks' commands. Only
// the documented refusals may come out; a definition that reads has hooks that become commands, or
// refuse as documented.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/serialization/json5.hpp"
#include "providers/docker/devcontainer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const DevcontainerDefinition definition =
            parse_devcontainer_definition(text, "/r/.devcontainer/devcontainer.json");
        if (definition.context.empty()) std::abort();
        if (definition.image && definition.image->empty()) std::abort();
        if (definition.initialize_command) {
            try {
                for (const auto& [name, argv] : parse_initialize_command(*definition.initialize_command)) {
                    (void)name;
                    (void)argv;
                }
            } catch (const TypeError&) {
            } catch (const ValueError&) {
            }
        }
    } catch (const json5::ParseError&) {
    } catch (const DevcontainerError&) {
    }
    (void)is_secret_environment_variable(text);
    return 0;
}
