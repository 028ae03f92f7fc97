// The secrets file from any text: reading never fails, and setting one name changes that name's
// value to exactly the value set and leaves every other name's value as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "services/config_service/dotenv.hpp"

namespace {

std::map<std::string, std::string> last_values(std::string_view text) {
    std::map<std::string, std::string> values;
    for (auto& [name, value] : drovanel::parse_dotenv(text)) values[name] = value;
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // "<file text>\0<value to set>": the value is set under the first valid name read, or "NEW".
    const std::size_t split = input.find('\0');
    const std::string_view text = input.substr(0, split);
    const std::string value = split == std::string_view::npos ? "v" : std::string(input.substr(split + 1));

    const auto before = last_values(text);
    std::string name = "NEW";
    for (const auto& [known, ignored] : before) {
        if (drovanel::is_valid_dotenv_name(known)) {
            name = known;
            break;
        }
    }
    const std::string written = drovanel::set_dotenv_values(text, {{name, value}});
    auto after = last_values(written);
    if (after[name] != value) std::abort();
    after.erase(name);
    auto expected = before;
    expected.erase(name);
    if (after != expected) std::abort();
    return 0;
}
