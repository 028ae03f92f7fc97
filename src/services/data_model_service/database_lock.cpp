#include "services/data_model_service/database_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/utils/files.hpp"

namespace drovanel {
namespace {

std::mutex& held_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Path -> descriptor holding its lock; never closed, so the lock lasts as long as the process.
std::map<std::filesystem::path, int>& held_locks() {
    static auto* locks = new std::map<std::filesystem::path, int>();
    return *locks;
}

}  // namespace

bool acquire_process_database_lock(const std::filesystem::path& lock_path,
                                   std::chrono::duration<double> timeout) {
    const std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(lock_path));
    const std::lock_guard guard(held_mutex());
    if (held_locks().contains(key)) return true;
    const int descriptor = ::open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        throw FileSystemError("Could not open the database lock file " + key.string(),
                              std::error_code(errno, std::generic_category()), key);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // Another process's lock gives no notice when it goes: look again every little while.
    constexpr auto kPollInterval = std::chrono::milliseconds(50);
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            ::close(descriptor);
            throw FileSystemError("Could not lock " + key.string(),
                                  std::error_code(error, std::generic_category()), key);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(descriptor);
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
    held_locks().emplace(key, descriptor);
    return true;
}

}  // namespace drovanel
