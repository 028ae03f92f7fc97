#pragma once

// A descriptor that is readable exactly while its owner holds something (a queue its items): what
// lets a waiter sleep in one `ppoll` on several such owners and a stop event together
// (core/threads/events.hpp). An eventfd whose counter only moves between 0 and 1, made when first
// asked for, so that an owner nobody waits on makes no system call. Not locked: the owner calls it
// under its own lock, so that the descriptor never disagrees with what it guards.

#include "core/utils/unique_fd.hpp"

namespace drovanel {

class ReadinessDescriptor {
  public:
    // The descriptor, made now when first asked for and then readable when `is_ready`. It stays the
    // owner's: the caller only polls it.
    int get(bool is_ready);
    // Readable from now on when `is_ready`, else not. Harmless when nothing changes.
    void mark(bool is_ready);

  private:
    UniqueFd descriptor_;
};

}  // namespace drovanel
