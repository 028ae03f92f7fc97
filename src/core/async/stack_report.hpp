#pragma once

// The report of a loop's unfinished tasks, for developers looking at a stuck or busy process.
//
// C++ cannot walk a suspended coroutine's frames or read its local variables, so a task's entry is
// what its loop knows of it: its name, its group, its state, and the stack that spawned it.
//
// Sections: the tasks outside any group first, then one per task group in the order first met:
//
//   <blank line><blank line>========================================
//   No TaskGroup:                     or   TaskGroup: stream
//                                          Owning Task: stream
//                                            State: RUNNING
//                                            File "core/web/stream.cpp", line 40, in ...
//   ----------------------------------------
//   Task Task-7:
//     State: PENDING
//     File "core/web/stream.cpp", line 52, in ...

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/async/async_loop.hpp"

namespace drovanel {

// The pieces of the report, each ending in a line end. `num_skipped_frames` outer frames of each
// spawn stack are left out. `loop` null: the loop running on this thread (an Error when none).
std::vector<std::string> get_all_async_task_stacks(std::size_t num_skipped_frames = 0,
                                                   AsyncLoop* loop = nullptr);

// Writes the report of the current loop to standard output, one write per piece.
void print_all_async_task_stacks();

// Writes the report of `loop` (null: the current one) to `log_path`, replacing the file.
void dump_all_async_task_stacks(const std::filesystem::path& log_path, AsyncLoop* loop = nullptr);

}  // namespace drovanel
