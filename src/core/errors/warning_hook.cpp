#include "core/errors/warning_hook.hpp"

#include <atomic>
#include <cstdio>

namespace drovanel::warning_hook {
namespace {

std::atomic<Writer> installed_writer{nullptr};

}  // namespace

void set_writer(Writer writer) noexcept {
    installed_writer.store(writer);
}

void warning(std::string_view message, const char* file, const char* function, int line) noexcept {
    if (const Writer writer = installed_writer.load()) {
        writer(message, file, function, line);
        return;
    }
    std::fprintf(stderr, "WARNING %s:%d - %.*s\n", file, line, static_cast<int>(message.size()),
                 message.data());
}

}  // namespace drovanel::warning_hook
