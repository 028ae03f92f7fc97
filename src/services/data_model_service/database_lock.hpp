#pragma once

// The single-instance lock of a database: an exclusive advisory lock of the operating system on a
// file beside the database, held by this process until it ends (the kernel frees it however the
// process ends). Locks are kept per path, so services on two databases in one process each hold
// their own, and taking a path this process already holds succeeds at once.

#include <chrono>
#include <filesystem>

namespace drovanel {

// Creates `lock_path` when missing (it is never deleted) and takes its lock, waiting at most
// `timeout` for another process to let go. False when it could not be had in time.
bool acquire_process_database_lock(const std::filesystem::path& lock_path,
                                   std::chrono::duration<double> timeout);

}  // namespace drovanel
