#pragma once

// What is kept of a stream whose lines went to a reader as they came: its first and last bytes, each
// as many as an error text shows of the output at most, and the size of what lies between. A process
// that streams for hours so holds a few kilobytes, and its error text reads as if all was kept.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/processes/process_errors.hpp"

namespace drovanel {

// Bytes kept at each end: the error text shows fewer code points than that of either end of the
// output, and a code point takes at most four bytes.
inline constexpr std::size_t kStreamedOutputKeptBytes = 2 * kOutputTruncation;

class OutputHeadAndTail {
  public:
    explicit OutputHeadAndTail(std::size_t kept_bytes = kStreamedOutputKeptBytes) : kept_bytes_(kept_bytes) {}

    // Appends valid UTF-8 text (lines as handed over); cuts fall between characters.
    void add(std::string_view text);
    // The whole output when nothing was dropped; else its head, a line naming the bytes left out, and
    // its tail.
    std::string text() const;

  private:
    std::size_t kept_bytes_;
    std::string head_;
    // Grows to twice the kept bytes before its front is dropped, so that a drop is rare.
    std::string tail_;
    std::size_t dropped_bytes_ = 0;
};

}  // namespace drovanel
