#include "test_support/peak_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define DROVANEL_PEAK_MEMORY_FROM_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DROVANEL_PEAK_MEMORY_FROM_HOOKS 1
#endif
#endif

#ifdef DROVANEL_PEAK_MEMORY_FROM_HOOKS
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" {
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
}
#endif

namespace drovanel::test {
namespace {

#ifdef DROVANEL_PEAK_MEMORY_FROM_HOOKS

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void on_malloc(const volatile void* /*pointer*/, std::size_t size) {
    const std::int64_t now =
        live_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    std::int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}

void on_free(const volatile void* pointer) {
    if (pointer == nullptr) return;
    live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}

// Counts from the first mark on: blocks allocated before it and freed after only lower the count.
std::int64_t mark() {
    static const bool is_installed = [] {
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        return true;
    }();
    (void)is_installed;
    const std::int64_t now = live_bytes.load();
    peak_bytes.store(now);
    return now;
}

std::int64_t peak() {
    return peak_bytes.load();
}

#else

std::int64_t peak() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

// Resets the peak to the resident size now, so that an earlier test's peak in the same process
// cannot hide this one's.
std::int64_t mark() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak();
}

#endif

}  // namespace

PeakMemory::PeakMemory() : start_(mark()) {}

std::int64_t PeakMemory::grown_bytes() const {
    return std::max<std::int64_t>(0, peak() - start_);
}

}  // namespace drovanel::test
