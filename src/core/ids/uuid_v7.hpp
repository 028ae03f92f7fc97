#pragma once

#include <array>
#include <cstdint>

namespace drovanel {

using Uuid = std::array<std::uint8_t, 16>;

// A new UUID version 7: 48 bits of Unix time in milliseconds, then random bits, so that uuids made
// in later milliseconds sort after earlier ones. Order within one millisecond is random.
Uuid generate_uuid_v7();

}  // namespace drovanel
