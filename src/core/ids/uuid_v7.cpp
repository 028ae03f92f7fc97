#include "core/ids/uuid_v7.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <sys/random.h>

#include "core/errors/errors.hpp"

namespace drovanel::uuid_v7_detail {

constexpr std::size_t kRandomBytesPerUuid = 10;

// Kernel random bytes, drawn 25 uuids at a time: one getrandom call costs about as much as a few
// dozen bytes, and requests of up to 256 bytes are never cut short.
class RandomPool {
  public:
    void take(std::uint8_t* out, std::size_t size) {
        if (used_ + size > bytes_.size()) refill();
        std::memcpy(out, bytes_.data() + used_, size);
        used_ += size;
    }
    // A forked child must not hand out the bytes its parent hands out too.
    void discard() { used_ = bytes_.size(); }

  private:
    void refill() {
        std::size_t filled = 0;
        while (filled < bytes_.size()) {
            const ssize_t got = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                throw Error("No random bytes available for a new UUID");
            }
            filled += static_cast<std::size_t>(got);
        }
        used_ = 0;
    }

    std::array<std::uint8_t, 25 * kRandomBytesPerUuid> bytes_{};
    std::size_t used_ = bytes_.size();
};

thread_local RandomPool random_pool;

// Only the forking thread lives on in the child, so its pool is the only one to discard.
void discard_random_pool_in_child() {
    random_pool.discard();
}

RandomPool& thread_random_pool() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, discard_random_pool_in_child); });
    return random_pool;
}

}  // namespace drovanel::uuid_v7_detail

namespace drovanel {

Uuid generate_uuid_v7() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto milliseconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    Uuid uuid{};
    for (int i = 0; i < 6; ++i) {
        uuid[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(milliseconds >> (40 - 8 * i));
    }
    uuid_v7_detail::thread_random_pool().take(uuid.data() + 6, uuid_v7_detail::kRandomBytesPerUuid);
    uuid[6] = static_cast<std::uint8_t>(0x70 | (uuid[6] & 0x0f));  // version 7
    uuid[8] = static_cast<std::uint8_t>(0x80 | (uuid[8] & 0x3f));  // RFC 9562 variant
    return uuid;
}

}  // namespace drovanel
