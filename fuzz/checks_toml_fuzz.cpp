// A repository's checks file on any bytes: checks that all validate, each name once, or one of the
// three failures of an unusable file; never a crash or any other error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "config/toml_document.hpp"
#include "task_checks/checks_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        std::set<std::string> names;
        for (const drovanel::Check& check : drovanel::load_checks(text)) {
            check.validate();
            if (!names.insert(check.name).second) std::abort();
        }
    } catch (const drovanel::InvalidTomlError&) {
    } catch (const drovanel::ExpectedCheckConfigParsingError&) {
    } catch (const drovanel::ValidationError&) {
    }
    return 0;
}
