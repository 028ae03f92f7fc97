// Server settings from any environment: lines "NAME=value" (a value may not hold a newline, as
// in a real environment). Loading gives settings or a ValidationError naming the variable.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> variables;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && equals > 0)
            variables[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        start = end + 1;
    }
    try {
        const auto settings =
            drovanel::DrovanelSettings::from_source(drovanel::SettingsSource(variables), "/nonexistent/data");
        settings.validate();
    } catch (const drovanel::ValidationError&) {
    }
    return 0;
}
