#pragma once

// The files an agent keeps in its environment's state folder: read back trimmed, written privately.
//
//   auto session_id = get_state_file_contents(environment, SESSION_ID_STATE_FILE);

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces/environments/environment.hpp"

namespace drovanel {

// `<state folder>/<name>` with surrounding white space removed, or absent when there is no such
// file. Other failures of the environment propagate.
std::optional<std::string> get_state_file_contents(Environment& environment, std::string_view name);

// Writes `content` to `path` in the environment through `path`.tmp, created empty with mode 0600
// first: the write truncates it and keeps its mode, and the rename carries the mode over, so the
// content is never readable by anyone else, not even for a moment. Creates the folder.
void write_private_file(Environment& environment, const std::string& path, std::string_view content);

// Files an agent alone writes in its environment, with what this object last wrote to or read from
// each, so that a turn neither reads back what it wrote nor writes again what a file holds: each
// `docker exec` costs a turn ~0.1 s. Nothing but the agent writes these files, and the object lives
// no longer than the agent, which works in one environment: another container, or a restarted
// backend, starts knowing nothing and reads and writes again. Used from several threads.
//
//   AgentFiles files(environment);
//   files.write_state(SESSION_ID_STATE_FILE, id, ".tmp");   // skipped while the file holds `id`
//   files.read_state(SESSION_ID_STATE_FILE);                // `id`, without asking the environment
class AgentFiles {
  public:
    explicit AgentFiles(Environment& environment);

    Environment& environment() const { return environment_; }
    // As get_state_file_contents: read once, then known.
    std::optional<std::string> read_state(std::string_view name);
    // The state file written atomically, unless it is known to hold `content` already.
    void write_state(std::string_view name, std::string_view content, std::string_view temporary_suffix);
    // As write_private_file, unless this object wrote the same content there last.
    void write_private(const std::string& path, std::string_view content);

  private:
    // Runs `write` (under the lock) unless `path` is known to hold `content`, then knows it does.
    void write_unless_known(const std::string& path, std::string_view content,
                            const std::function<void()>& write);

    Environment& environment_;
    std::mutex mutex_;
    // Path -> the file's bytes as last written or read; absent: there was no file.
    std::map<std::string, std::optional<std::string>, std::less<>> known_;
};

}  // namespace drovanel
