#pragma once

// How much of the heap is in use, for tests that bound what a run holds. Not the resident size:
// AddressSanitizer keeps up to 256 MB of freed memory in quarantine, which would hide what is held.

#include <algorithm>
#include <cstddef>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace drovanel::test {

// Bytes allocated and not yet freed, every thread's.
inline std::size_t heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The largest growth of the heap in use over its size at construction, among the samples taken
// (from any thread).
class HeapGrowth {
  public:
    HeapGrowth() : start_(heap_bytes_in_use()) {}

    void sample() {
        const std::size_t now = heap_bytes_in_use();
        const std::lock_guard lock(mutex_);
        peak_ = std::max(peak_, now > start_ ? now - start_ : 0);
    }
    std::size_t peak() const {
        const std::lock_guard lock(mutex_);
        return peak_;
    }

  private:
    std::size_t start_;
    mutable std::mutex mutex_;
    std::size_t peak_ = 0;
};

}  // namespace drovanel::test
