#include "services/data_model_service/database_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string>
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

// Replaces the file's contents by this process's id. Only a help for the message of a refused
// process: a failure leaves the lock as good as it was.
void write_holder(int descriptor) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(descriptor, 0) != 0) return;
    [[maybe_unused]] const ssize_t written = ::pwrite(descriptor, text.data(), text.size(), 0);
}

}  // namespace

std::filesystem::path database_lock_path(const std::filesystem::path& database) {
    return std::filesystem::path(database).replace_extension(".lock");
}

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
    write_holder(descriptor);
    held_locks().emplace(key, descriptor);
    return true;
}

std::optional<long> database_lock_holder(const std::filesystem::path& lock_path) {
    const int descriptor = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    char text[32];
    const ssize_t got = ::read(descriptor, text, sizeof text);
    ::close(descriptor);
    if (got <= 0) return std::nullopt;
    long pid = 0;
    const auto [end, error] = std::from_chars(text, text + got, pid);
    if (error != std::errc() || end == text || pid <= 0 || (end != text + got && *end != '\n'))
        return std::nullopt;
    return pid;
}

}  // namespace drovanel
