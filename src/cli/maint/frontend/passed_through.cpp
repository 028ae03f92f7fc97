#include "cli/maint/frontend/passed_through.hpp"

#include <cstdio>

namespace drovanel::maint {

int run_passing_output(ConcurrencyGroup& group, const std::vector<std::string>& command,
                       const std::filesystem::path& cwd) {
    std::fflush(stdout);
    const FinishedProcess result = group.run_process_to_completion(
        command, {.is_checked = false, .cwd = cwd, .on_output = [](const std::string& line, bool is_stdout) {
                      std::FILE* stream = is_stdout ? stdout : stderr;
                      std::fwrite(line.data(), 1, line.size(), stream);
                      std::fflush(stream);
                  }});
    return result.returncode.value_or(-1);
}

std::string join_command(const std::vector<std::string>& command) {
    std::string text;
    for (const auto& word : command) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

}  // namespace drovanel::maint
