#include "core/utils/readiness_descriptor.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace drovanel {

int ReadinessDescriptor::get(bool is_ready) {
    if (!descriptor_.is_open()) {
        descriptor_.reset(::eventfd(is_ready ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!descriptor_.is_open()) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    return descriptor_.get();
}

void ReadinessDescriptor::mark(bool is_ready) {
    if (!descriptor_.is_open()) return;
    std::uint64_t count = 1;
    // Neither can fail but for nothing to read (already not ready): a read takes the whole counter,
    // and the counter stays far from overflowing.
    [[maybe_unused]] auto done = is_ready ? ::write(descriptor_.get(), &count, sizeof count)
                                          : ::read(descriptor_.get(), &count, sizeof count);
}

}  // namespace drovanel
