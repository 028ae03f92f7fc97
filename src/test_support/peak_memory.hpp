#pragma once

// How much the memory of this process grew at its peak since a mark, for tests that bound what a
// stream of output may cost:
//
//   const test::PeakMemory memory;
//   ... stream 200 MB ...
//   EXPECT_LT(memory.grown_bytes(), 100L << 20);
//
// `now_grown_bytes` is the same measure taken now instead of at the peak: what a burst left behind
// once the process is idle again.
//
// Plainly built, it is the growth of the peak resident size (VmHWM). Under AddressSanitizer and
// ThreadSanitizer that figure means nothing (shadow memory grows with what is touched, and
// AddressSanitizer's freed blocks wait in a quarantine of up to 256 MB), so there it is the peak of
// the bytes the program holds allocated, counted by the sanitizer's allocation hooks: what a leak or
// a hoard would grow either way.

#include <cstdint>

namespace drovanel::test {

class PeakMemory {
  public:
    PeakMemory();
    // Peak since construction minus what was in use at construction; never negative.
    std::int64_t grown_bytes() const;
    // In use now minus in use at construction (the resident size, VmRSS, when plainly built);
    // negative when less.
    std::int64_t now_grown_bytes() const;

  private:
    std::int64_t start_;
};

}  // namespace drovanel::test
