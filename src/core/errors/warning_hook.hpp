#pragma once

// How code below the logger writes a warning. The logger sits in a higher layer and installs
// itself here when it is linked in; without it a warning goes to standard error.
//
//   warning_hook::warning(fmt::format("Could not remove {}", path));   // the caller's place recorded

#include <string_view>

namespace drovanel::warning_hook {

using Writer = void (*)(std::string_view message, const char* file, const char* function, int line) noexcept;

// The logger's entry point; null restores standard error.
void set_writer(Writer writer) noexcept;

void warning(std::string_view message, const char* file = __builtin_FILE(),
             const char* function = __builtin_FUNCTION(), int line = __builtin_LINE()) noexcept;

}  // namespace drovanel::warning_hook
