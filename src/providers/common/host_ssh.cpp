#include "providers/common/host_ssh.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "config/settings.hpp"
#include "core/log/log.hpp"
#include "core/processes/running_process.hpp"
#include "core/utils/files.hpp"

namespace drovanel {

namespace {

// clang-format off
constexpr std::string_view kSshWrapper = R"sh(#!/bin/sh
# ssh into task containers with the task key pair that every task image trusts.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
for ssh in /usr/bin/ssh /usr/local/bin/ssh /opt/homebrew/bin/ssh; do
    if [ -x "$ssh" ]; then
        exec "$ssh" -i "$here/../task_container_keypair/id_rsa" -o IdentitiesOnly=yes \
            -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "$@"
    fi
done
echo "ssh: no OpenSSH client found" >&2
exit 127
)sh";
// clang-format on

constexpr auto kFileLockTimeout = std::chrono::seconds(60);
constexpr auto kFileLockPoll = std::chrono::milliseconds(20);

// Held while it lives: flock(2) on a file beside the key pair, given up after a time-out.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0)
            throw FileSystemError("Could not open the lock file",
                                  std::error_code(errno, std::generic_category()), path);
        // Another process's lock can only be polled for.
        const auto deadline = std::chrono::steady_clock::now() + kFileLockTimeout;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                throw FileSystemError("Could not lock", std::error_code(error, std::generic_category()),
                                      path);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                throw FileSystemError("Timed out waiting for the lock",
                                      std::make_error_code(std::errc::timed_out), path);
            }
            std::this_thread::sleep_for(kFileLockPoll);
        }
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

std::mutex& ssh_setup_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool is_current(const std::filesystem::path& path, const PackagedSshFile& file) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || status.type() != std::filesystem::file_type::regular) return false;
    const bool is_executable =
        (status.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
    if (is_executable != file.is_executable) return false;
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content == file.content;
}

}  // namespace

const std::vector<PackagedSshFile>& packaged_ssh_config() {
    static const std::vector<PackagedSshFile> files = {{"ssh", std::string(kSshWrapper), true}};
    return files;
}

void copy_ssh_config(const std::filesystem::path& dest) {
    std::filesystem::create_directories(dest);
    for (const PackagedSshFile& file : packaged_ssh_config()) {
        const std::filesystem::path target = dest / file.name;
        if (is_current(target, file)) continue;
        atomic_writer_to(
            target,
            [&](const std::filesystem::path& temporary) {
                {
                    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
                    out << file.content;
                    out.close();
                    if (!out) {
                        throw FileSystemError("Could not write", std::make_error_code(std::errc::io_error),
                                              temporary);
                    }
                }
                using std::filesystem::perms;
                std::filesystem::permissions(
                    temporary, file.is_executable ? perms::owner_all | perms::group_read | perms::group_exec |
                                                        perms::others_read | perms::others_exec
                                                  : perms::owner_read | perms::owner_write |
                                                        perms::group_read | perms::others_read);
            },
            {.replace_if_exists = true});
    }
}

std::filesystem::path ensure_local_drovanel_ssh_configured(const std::filesystem::path& data_folder) {
    const std::lock_guard lock(ssh_setup_mutex());
    copy_ssh_config(data_folder / kSshFolderName);
    const std::filesystem::path keypair = data_folder / kTaskContainerKeypairFolderName;
    std::filesystem::create_directories(keypair);
    const FileLock file_lock(data_folder / (std::string(kTaskContainerKeypairFolderName) + ".lock"));
    if (std::filesystem::exists(keypair / "id_rsa") && std::filesystem::exists(keypair / "id_rsa.pub"))
        return keypair;
    log::info("Generating the task container key pair in {}", keypair.string());
    atomic_multifile_writer_into(
        keypair,
        [&](const std::filesystem::path& temporary) {
            run_blocking({"ssh-keygen", "-t", "rsa", "-f", (temporary / "id_rsa").string(), "-N", ""},
                         {.is_checked = true});
        },
        {.replace_if_exists = true});
    return keypair;
}

std::filesystem::path ensure_local_drovanel_ssh_configured() {
    return ensure_local_drovanel_ssh_configured(get_drovanel_folder());
}

std::filesystem::path ensure_task_container_public_key_folder(const std::filesystem::path& data_folder) {
    const std::filesystem::path keypair = ensure_local_drovanel_ssh_configured(data_folder);
    const std::filesystem::path folder = data_folder / kTaskContainerPublicKeyFolderName;
    const std::lock_guard lock(ssh_setup_mutex());
    const FileLock file_lock(data_folder / (std::string(kTaskContainerPublicKeyFolderName) + ".lock"));
    std::ifstream source(keypair / "id_rsa.pub", std::ios::binary);
    const std::string public_key((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    std::ifstream present(folder / "id_rsa.pub", std::ios::binary);
    if (present && std::string((std::istreambuf_iterator<char>(present)), std::istreambuf_iterator<char>()) ==
                       public_key) {
        return folder;
    }
    // Written whole, then renamed into place: builds may be reading the folder as a build context.
    std::filesystem::create_directories(folder);
    atomic_multifile_writer_into(folder,
                                 [&](const std::filesystem::path& temporary) {
                                     std::ofstream(temporary / "id_rsa.pub", std::ios::binary) << public_key;
                                 },
                                 {.replace_if_exists = true});
    return folder;
}

}  // namespace drovanel
