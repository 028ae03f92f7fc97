#pragma once

// The process environment: the variables a process is started with, and probes of the one this
// program runs in.

#include <map>
#include <string>
#include <string_view>

namespace drovanel {

// A child's entire set of environment variables.
using ProcessEnv = std::map<std::string, std::string>;

// Set by the test runner for every test it runs (any value), and inherited by every process
// started from there.
inline constexpr std::string_view kCurrentTestVariable = "DROVANEL_CURRENT_TEST";

// This program's own environment, the base of what its children get. An entry without a name is
// left out; of a name given twice, the first counts (as getenv reads it).
ProcessEnv current_process_env();

// True when the test runner's variable is present: callers choose development defaults.
bool is_running_within_a_test_tree();
// True when a debugger is attached to this process: callers let errors propagate.
bool is_live_debugging();
bool is_on_osx();
// "0" (also when unset), "1", "true" or "false" in any case; anything else is a ValueError.
bool parse_bool_env_variable(std::string_view var_name);
// Whether an executable file of that name is on the search path (PATH).
bool is_executable_on_path(std::string_view name);

}  // namespace drovanel
