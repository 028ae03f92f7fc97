#pragma once

// The single-instance lock of a database: an exclusive advisory lock of the operating system on a
// file beside the database, held by this process until it ends (the kernel frees it however the
// process ends). Locks are kept per path, so services on two databases in one process each hold
// their own, and taking a path this process already holds succeeds at once. The holder writes its
// process id into the file, so that a refused process can name it.

#include <chrono>
#include <filesystem>
#include <optional>

namespace drovanel {

// The lock file of the database file `database`: beside it, its extension replaced by ".lock".
std::filesystem::path database_lock_path(const std::filesystem::path& database);

// Creates `lock_path` when missing (it is never deleted) and takes its lock, waiting at most
// `timeout` for another process to let go. False when it could not be had in time.
bool acquire_process_database_lock(const std::filesystem::path& lock_path,
                                   std::chrono::duration<double> timeout);

// The process id the lock's holder wrote into `lock_path`; absent when none can be read.
std::optional<long> database_lock_holder(const std::filesystem::path& lock_path);

}  // namespace drovanel
