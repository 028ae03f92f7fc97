#pragma once

// The host's observer cannot see the agent's container, so a pairing session runs a watcher inside
// it (the control plane's inotifywait) and turns each path it reports into a synthetic event on the
// observer's own queue: the scheduler gets container changes like native ones, on the dispatch thread.
//
//   auto hook = hook_environment_watcher_into_observer_queue(observer, environment, {"/code"});
//   group.start_thread(hook.thread);   // after observer.start()
//   hook.wait_until_ready(Seconds(30.0));

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_watch/file_system_observer.hpp"
#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"

namespace drovanel {

class Environment;

inline constexpr std::string_view kEnvironmentWatcherThreadName = "local_sync_agent_watchmedo_pipe";
inline constexpr std::string_view kEnvironmentWatcherProgram = "/telvo/nix_bin/inotifywait";

// A file-modified event with a source path only: whatever happened in the container, the path is
// what the session reacts to.
struct HackedFileSystemEvent : FileSystemEvent {
    explicit HackedFileSystemEvent(std::filesystem::path path)
        : FileSystemEvent{.kind = FileSystemEventKind::MODIFIED, .src_path = std::move(path)} {}
};

// inotifywait below `target_dirs`, every change but closes, leaving out the folders the session never
// descends into. Each path ends in a NUL and a line feed: a name may hold line feeds (and blanks at
// either end), which a NUL never is, while the line feed lets the output reader hand it over at once.
std::vector<std::string> get_environment_watcher_command(const std::vector<std::string>& target_dirs);

// Takes the watcher's standard output piece by piece and gives each whole reported path, exactly.
class NulTerminatedPathReader {
  public:
    void add(std::string_view text, const std::function<void(std::string)>& on_path);

  private:
    std::string pending_;
    // The line feed after each NUL belongs to the format, not to the next path.
    bool is_after_terminator_ = false;
};

// Runs the watcher in the environment as root until it exits or `stopped_event` is set (which stops
// it), handing `sink` one HackedFileSystemEvent per reported path, in order. Makes the folders first;
// a failure there ends this call with the process error. `ready` is set once the watches are in place.
void pipe_synthetic_events_from_environment_file_watcher_into_sink(
    Environment& environment, const std::shared_ptr<MutableEvent>& stopped_event,
    const std::function<void(FileSystemEvent)>& sink,
    const std::vector<std::string>& environment_dirs_to_watch,
    const std::shared_ptr<MutableEvent>& ready = nullptr);

struct EnvironmentWatcherHook {
    // Built, not started.
    std::shared_ptr<ObservableThread> thread;
    // Set once the watcher's watches are in place: edits before that are not seen.
    std::shared_ptr<Event> ready;

    // Whether the watcher was ready within `timeout`.
    bool wait_until_ready(Seconds timeout) const { return ready->wait(timeout); }
};

// The pipe on a thread of its own, feeding the observer's `inject` (its first folder's filter and
// handlers, the scheduler's) and stopped by the observer's stopped event. The observer must have
// a scheduled folder.
EnvironmentWatcherHook hook_environment_watcher_into_observer_queue(
    FileSystemObserver& observer, Environment& agent_environment,
    const std::vector<std::string>& environment_dirs_to_watch);

}  // namespace drovanel
