#include "agents/common/state_files.hpp"

#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {

std::optional<std::string> get_state_file_contents(Environment& environment, std::string_view name) {
    const std::string path = environment.get_state_path() + "/" + std::string(name);
    std::string bytes;
    try {
        bytes = environment.read_file(path);
    } catch (const FileNotFoundEnvironmentError&) {
        return std::nullopt;
    }
    return strip_whitespace(decode_utf8_lossy(bytes));
}

void write_private_file(Environment& environment, const std::string& path, std::string_view content) {
    const std::string temporary = path + ".tmp";
    environment.run_process_to_completion(
        {"sh", "-c", "umask 077 && mkdir -p -- \"$(dirname -- \"$1\")\" && rm -f -- \"$1\" && : >\"$1\"",
         "sh", environment.to_host_path(temporary)});
    environment.write_atomically(path, ".tmp", content);
}

}  // namespace drovanel
