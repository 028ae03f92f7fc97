#include "services/local_sync/environment_watcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment.hpp"
#include "services/local_sync/observer.hpp"

namespace drovanel {
namespace {

// What inotifywait says on standard error before and once its watches are in place.
constexpr std::string_view kSettingUpWatches = "Setting up watches.";
constexpr std::string_view kWatchesEstablished = "Watches established.";

std::string escape_extended_regex(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// A path component other than `word` (extended regular expressions have no negative look-ahead).
std::string any_name_but(std::string_view word) {
    std::vector<std::string> alternatives{fmt::format("[^{}/][^/]*", word.front())};
    for (std::size_t length = 1; length < word.size(); ++length) {
        alternatives.push_back(fmt::format("{}([^{}/][^/]*)?", word.substr(0, length), word[length]));
    }
    alternatives.push_back(fmt::format("{}[^/]+", word));
    return fmt::format("({})", fmt::join(alternatives, "|"));
}

// The host observer's exclusions at each folder: the excluded root folders, and all of .git but the
// way down to the branch heads.
std::string exclusion_regex(const std::vector<std::string>& target_dirs) {
    std::vector<std::string> roots;
    for (const auto& folder : kLocalSyncExcludedRootFolders)
        roots.push_back(escape_extended_regex(folder.string()));
    const std::string below_root = fmt::format("(({})|\\.git/({}|refs/{}))(/|$)", fmt::join(roots, "|"),
                                               any_name_but("refs"), any_name_but("heads"));
    std::vector<std::string> per_folder;
    for (std::string folder : target_dirs) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        per_folder.push_back(fmt::format("^{}/{}", escape_extended_regex(folder), below_root));
    }
    return fmt::format("{}", fmt::join(per_folder, "|"));
}

}  // namespace

std::vector<std::string> get_environment_watcher_command(const std::vector<std::string>& target_dirs) {
    std::vector<std::string> command{std::string(kEnvironmentWatcherProgram),
                                     "-m",
                                     "-r",
                                     "-e",
                                     "modify,create,delete,move,attrib",
                                     "--exclude",
                                     exclusion_regex(target_dirs),
                                     "--format",
                                     "%w%f%0"};
    command.insert(command.end(), target_dirs.begin(), target_dirs.end());
    return command;
}

void NulTerminatedPathReader::add(std::string_view text, const std::function<void(std::string)>& on_path) {
    for (const char c : text) {
        if (std::exchange(is_after_terminator_, false) && c == '\n') continue;
        if (c == '\0') {
            on_path(std::exchange(pending_, {}));
            is_after_terminator_ = true;
        } else {
            pending_.push_back(c);
        }
    }
}

void pipe_synthetic_events_from_environment_file_watcher_into_sink(
    Environment& environment, const std::shared_ptr<MutableEvent>& stopped_event,
    const std::function<void(FileSystemEvent)>& sink,
    const std::vector<std::string>& environment_dirs_to_watch, const std::shared_ptr<MutableEvent>& ready) {
    std::vector<std::string> mkdir{"mkdir", "-p", "--"};
    mkdir.insert(mkdir.end(), environment_dirs_to_watch.begin(), environment_dirs_to_watch.end());
    environment.run_process_to_completion(mkdir, {.is_checked = true, .run_as_root = true});

    const auto process =
        environment.run_process_in_background(get_environment_watcher_command(environment_dirs_to_watch),
                                              {.shutdown_event = stopped_event, .run_as_root = true});
    NulTerminatedPathReader reader;
    auto output = process->stream_stdout_and_stderr();
    while (const auto line = output.next()) {
        if (line->is_stdout) {
            reader.add(line->line, [&](std::string path) { sink(HackedFileSystemEvent(std::move(path))); });
            continue;
        }
        const std::string text = strip_whitespace(line->line);
        if (text.empty()) continue;
        if (text.starts_with(kSettingUpWatches)) {
            log::debug("The environment's file watcher: {}", text);
        } else if (text.starts_with(kWatchesEstablished)) {
            log::debug("The environment's file watcher: {}", text);
            if (ready) ready->set();
        } else {
            log::error("WATCHMEDO ERROR: {}", text);
        }
    }
    // Stopping the docker client alone would leave the watcher running in the container. Only then:
    // terminating sets the shutdown event, the observer's own.
    if (stopped_event->is_set()) process->terminate();
    log::trace("The environment's file watcher has exited");
}

EnvironmentWatcherHook hook_environment_watcher_into_observer_queue(
    FileSystemObserver& observer, Environment& agent_environment,
    const std::vector<std::string>& environment_dirs_to_watch) {
    auto ready = std::make_shared<Event>();
    auto thread = std::make_shared<ObservableThread>(
        [&observer, &agent_environment, stopped = observer.stopped_event(), ready,
         dirs = environment_dirs_to_watch] {
            pipe_synthetic_events_from_environment_file_watcher_into_sink(
                agent_environment, stopped,
                [&observer](FileSystemEvent event) { observer.inject(std::move(event)); }, dirs, ready);
        },
        ObservableThreadOptions{.name = std::string(kEnvironmentWatcherThreadName)});
    return {.thread = std::move(thread), .ready = std::move(ready)};
}

}  // namespace drovanel
