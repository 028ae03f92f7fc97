#include "core/async/stack_report.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace drovanel {

namespace stack_report_detail {

const std::string kSectionRule(40, '=');
const std::string kTaskRule(40, '-');

// The part of a source path below the include root ("core/async/task.cpp"); other paths unchanged.
std::string shorten(const std::string& file) {
    const auto at = file.rfind("/src/");
    return at == std::string::npos ? file : file.substr(at + 5);
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Frames of the spawning machinery itself (this module and the standard library) say nothing about
// who spawned the task.
bool is_spawn_machinery(const StackFrame& frame) {
    // The standard library's headers, as GCC ("/usr/include/c++/12/...") or clang
    // ("/usr/bin/../lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/...") names them.
    if (frame.file.starts_with("/usr/include/") || frame.file.find("/include/c++/") != std::string::npos) {
        return true;
    }
    if (frame.file.empty() || frame.file == "?") {
        // Optimised builds may know only the function.
        const auto& name = frame.function;
        return name.starts_with("std::") || name.starts_with("void std::") ||
               name.find("drovanel::async_detail::") != std::string::npos ||
               name.find("drovanel::spawn<") != std::string::npos ||
               name.find("drovanel::block_on<") != std::string::npos ||
               name.find("drovanel::PropagatingTaskGroup::") != std::string::npos ||
               name.find("drovanel::AsyncCachedProperty<") != std::string::npos;
    }
    return frame.file.find("/src/core/async/") != std::string::npos && !ends_with(frame.file, "_test.cpp") &&
           !ends_with(frame.file, "_itest.cpp");
}

// The frame that resumes a coroutine: what follows it is the coroutine's own code.
bool is_coroutine_resumption(const StackFrame& frame) {
    const auto& name = frame.function;
    return (name.find("coroutine_handle") != std::string::npos &&
            name.find("::resume()") != std::string::npos) ||
           (name.find("awaitable_thread") != std::string::npos && name.find("::pump()") != std::string::npos);
}

void append_task(std::vector<std::string>& pieces, const TaskRecord& task, std::size_t num_skipped_frames) {
    pieces.push_back(fmt::format("  State: {}\n", to_string(task.state())));
    const auto frames = task.spawn_stack().resolve();
    std::size_t end = frames.size();
    while (end > 0 && is_spawn_machinery(frames[end - 1])) {
        --end;
    }
    // A task spawned by a coroutine: what matters is that coroutine, not the loop that resumed it.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (is_coroutine_resumption(frames[i])) {
            begin = i + 1;
        }
    }
    for (std::size_t i = begin + num_skipped_frames; i < end; ++i) {
        const auto& frame = frames[i];
        pieces.push_back(fmt::format("  File \"{}\", line {}, in {}\n",
                                     shorten(frame.file.empty() ? "?" : frame.file), frame.line,
                                     frame.function));
    }
}

struct Section {
    const TaskGroupRecord* group = nullptr;
    std::shared_ptr<TaskRecord> owner;
    std::vector<std::shared_ptr<TaskRecord>> tasks;
};

}  // namespace stack_report_detail

std::vector<std::string> get_all_async_task_stacks(std::size_t num_skipped_frames, AsyncLoop* loop) {
    using stack_report_detail::Section;
    if (loop == nullptr) {
        loop = &AsyncLoop::current_or_throw();
    }
    // The no-group section always comes first; group sections in the order their groups are met.
    std::vector<Section> sections(1);
    std::map<const TaskGroupRecord*, std::size_t> section_of;
    auto section_for = [&](const TaskGroupRecord* group) -> Section& {
        auto [it, is_new] = section_of.emplace(group, sections.size());
        if (is_new) {
            sections.push_back({.group = group});
        }
        return sections[it->second];
    };
    for (auto& task : loop->unfinished_tasks()) {
        if (task->owned_group() != nullptr) {
            section_for(task->owned_group().get()).owner = task;
        } else if (task->group() != nullptr) {
            section_for(task->group().get()).tasks.push_back(task);
        } else {
            sections.front().tasks.push_back(task);
        }
    }

    std::vector<std::string> pieces;
    for (const auto& section : sections) {
        const std::string title = section.group == nullptr
                                      ? "No TaskGroup:"
                                      : "TaskGroup: " + (section.group->name.empty() ? std::string("unknown")
                                                                                     : section.group->name);
        pieces.push_back("\n\n" + stack_report_detail::kSectionRule + "\n" + title + "\n");
        if (section.owner != nullptr) {
            pieces.push_back("Owning Task: " + section.owner->name() + "\n");
            stack_report_detail::append_task(pieces, *section.owner, num_skipped_frames);
        }
        for (const auto& task : section.tasks) {
            pieces.push_back(stack_report_detail::kTaskRule + "\nTask " + task->name() + ":\n");
            stack_report_detail::append_task(pieces, *task, num_skipped_frames);
        }
    }
    return pieces;
}

void print_all_async_task_stacks() {
    for (const auto& piece : get_all_async_task_stacks()) {
        std::fputs(piece.c_str(), stdout);
    }
    std::fflush(stdout);
}

void dump_all_async_task_stacks(const std::filesystem::path& log_path, AsyncLoop* loop) {
    const auto pieces = get_all_async_task_stacks(0, loop);
    std::ofstream file(log_path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw Error(fmt::format("Cannot write the task stack report to {}", log_path.string()));
    }
    for (const auto& piece : pieces) {
        file << piece;
    }
}

}  // namespace drovanel
