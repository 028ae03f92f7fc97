#include "test_support/peak_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

// Under either sanitizer the resident size carries its shadow memory: count allocations instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DROVANEL_PEAK_MEMORY_FROM_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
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

std::int64_t in_use() {
    return live_bytes.load();
}

#else

// A "Vm...:" line of /proc/self/status, in bytes.
std::int64_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stoll(line.substr(field.size())) * 1024;
    }
    return 0;
}

std::int64_t peak() {
    return status_bytes("VmHWM:");
}

std::int64_t in_use() {
    return status_bytes("VmRSS:");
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

std::int64_t PeakMemory::now_grown_bytes() const {
    return in_use() - start_;
}

}  // namespace drovanel::test
