#pragma once

// The host side of SSH into task containers: the program's own ssh client folder (an `ssh` that
// runs the system's ssh with the task key) and the one RSA key pair that every task image trusts.
// Both live in the data folder and are made on demand.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel {

inline constexpr std::string_view kSshFolderName = "ssh";
inline constexpr std::string_view kTaskContainerKeypairFolderName = "task_container_keypair";
inline constexpr std::string_view kTaskContainerPublicKeyFolderName = "task_container_public_key";

// One file of the packaged ssh client folder.
struct PackagedSshFile {
    std::string name;
    std::string content;
    bool is_executable = false;
};

// The packaged ssh client folder: an executable `ssh` that behaves as the OpenSSH client and
// authenticates with the task key pair beside the folder (../task_container_keypair/id_rsa).
const std::vector<PackagedSshFile>& packaged_ssh_config();

// Writes the packaged entries into `dest` (made with its parents). An entry whose content and mode
// are already right is left alone; another is written beside it and renamed onto it, so an ssh
// running from the folder is never overwritten under it.
void copy_ssh_config(const std::filesystem::path& dest);

// Refreshes the data folder's `ssh` folder and makes the key pair once (under one process-wide lock
// and a file lock, since image builds call this at once and other processes may share the data
// folder). Returns the key pair's folder, holding `id_rsa` and `id_rsa.pub`. A failing ssh-keygen
// throws ProcessError and leaves no key file under its final name.
std::filesystem::path ensure_local_drovanel_ssh_configured(const std::filesystem::path& data_folder);
std::filesystem::path ensure_local_drovanel_ssh_configured();

// The key pair as above, and a folder beside it holding only a copy of its public half
// (`id_rsa.pub`): what image builds get, so that no image ever holds the private key. Returns that
// folder.
std::filesystem::path ensure_task_container_public_key_folder(const std::filesystem::path& data_folder);

}  // namespace drovanel
