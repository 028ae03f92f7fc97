#include "agents/common/state_files.hpp"

#include "core/text/utf8.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {

namespace {

std::string state_file_path(const Environment& environment, std::string_view name) {
    return environment.get_state_path() + "/" + std::string(name);
}

// The file's bytes, absent when there is none: one read, which answers a missing file itself.
std::optional<std::string> read_if_exists(const Environment& environment, const std::string& path) {
    try {
        return environment.read_file(path);
    } catch (const FileNotFoundEnvironmentError&) {
        return std::nullopt;
    }
}

std::optional<std::string> trimmed(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    return strip_whitespace(decode_utf8_lossy(*bytes));
}

}  // namespace

std::optional<std::string> get_state_file_contents(Environment& environment, std::string_view name) {
    return trimmed(read_if_exists(environment, state_file_path(environment, name)));
}

void write_private_file(Environment& environment, const std::string& path, std::string_view content) {
    const std::string temporary = path + ".tmp";
    environment.run_process_to_completion(
        {"sh", "-c", "umask 077 && mkdir -p -- \"$(dirname -- \"$1\")\" && rm -f -- \"$1\" && : >\"$1\"",
         "sh", environment.to_host_path(temporary)});
    environment.write_atomically(path, ".tmp", content);
}

AgentFiles::AgentFiles(Environment& environment) : environment_(environment) {}

std::optional<std::string> AgentFiles::read_state(std::string_view name) {
    const std::string path = state_file_path(environment_, name);
    const std::lock_guard lock(mutex_);
    auto found = known_.find(path);
    if (found == known_.end()) found = known_.emplace(path, read_if_exists(environment_, path)).first;
    return trimmed(found->second);
}

void AgentFiles::write_state(std::string_view name, std::string_view content,
                             std::string_view temporary_suffix) {
    const std::string path = state_file_path(environment_, name);
    write_unless_known(path, content,
                       [&] { environment_.write_atomically(path, temporary_suffix, content); });
}

void AgentFiles::write_private(const std::string& path, std::string_view content) {
    write_unless_known(path, content, [&] { write_private_file(environment_, path, content); });
}

void AgentFiles::write_unless_known(const std::string& path, std::string_view content,
                                    const std::function<void()>& write) {
    const std::lock_guard lock(mutex_);
    const auto found = known_.find(path);
    if (found != known_.end() && found->second == content) return;
    // Forgotten first: after a failed write the file may hold either content.
    if (found != known_.end()) known_.erase(found);
    write();
    known_.insert_or_assign(path, std::string(content));
}
}  // namespace drovanel
