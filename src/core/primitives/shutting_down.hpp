#pragma once

// The process-wide shutting-down flag: false at start, set once when serving ends, never cleared.
// Unrelated to the shutdown of a concurrency group.

namespace drovanel {

void set_is_shutting_down();
bool is_shutting_down();

}  // namespace drovanel
