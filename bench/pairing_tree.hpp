#pragma once

// What the pairing benchmarks share: the user's tree of 20,000 files, and the bare rsync they are
// measured against, over the same kind of shared ssh connection the session uses and with the
// container's rsync.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/local_sync/mutagen_sync.hpp"

namespace drovanel::bench {

constexpr int kTreeFolders = 200;
constexpr int kTreeFilesPerFolder = 100;

// The tree's file number `index`, relative to its root; neighbours lie in different folders.
inline std::filesystem::path tree_file(int index) {
    return fmt::format("d{:03}/f{:03}.txt", index % kTreeFolders, index / kTreeFolders);
}

inline void write_tree(const std::filesystem::path& root) {
    for (int folder = 0; folder < kTreeFolders; ++folder) {
        std::filesystem::create_directories(root / fmt::format("d{:03}", folder));
        for (int file = 0; file < kTreeFilesPerFolder; ++file)
            std::ofstream(root / fmt::format("d{:03}/f{:03}.txt", folder, file))
                << "start " << folder << file << "\n";
    }
}

// The container's /code as rsync names it.
inline std::string remote_code(const RemoteSyncEndpoint& endpoint) {
    return endpoint.ssh_destination() + ":/code/";
}

// `rsync -a` from `source` to `destination` with `options`, one side being `remote_code`.
inline std::vector<std::string> bare_rsync(const RemoteSyncEndpoint& endpoint,
                                           const std::vector<std::string>& options, const std::string& source,
                                           const std::string& destination) {
    std::string ssh = "ssh -p " + std::to_string(endpoint.port);
    for (const auto& option : ssh_connection_sharing_options()) ssh += " " + option;
    std::vector<std::string> command{
        "env",        "PATH=" + program_ssh_client().parent_path().string() + ":/usr/bin:/bin",
        "rsync",      "-a",
        "--no-owner", "--no-group"};
    command.insert(command.end(), options.begin(), options.end());
    command.insert(command.end(), {"-e", ssh, "--rsync-path=/telvo/nix_bin/rsync", source, destination});
    return command;
}

}  // namespace drovanel::bench
