#include "core/primitives/shutting_down.hpp"

#include <atomic>

namespace drovanel {

namespace shutting_down_detail {

std::atomic<bool>& flag() {
    static std::atomic<bool> is_set{false};
    return is_set;
}

}  // namespace shutting_down_detail

void set_is_shutting_down() {
    shutting_down_detail::flag().store(true, std::memory_order_release);
}

bool is_shutting_down() {
    return shutting_down_detail::flag().load(std::memory_order_acquire);
}

}  // namespace drovanel
