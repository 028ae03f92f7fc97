#pragma once

// Files that must never be seen half-written, and tree copies.
//
//   atomic_writer_to(target, [&](const std::filesystem::path& temporary_file) { write(temporary_file); });
//   atomic_multifile_writer_into(folder, [&](const std::filesystem::path& temporary_folder) { ... });
//   copy_dir(source, destination, {.dirs_exist_ok = true});
//
// The writers work in a fresh temporary folder beside the target, move the result into place only when
// the body returns normally, and remove the temporary folder however the body ends.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors/errors.hpp"

namespace drovanel {

// A file-system call failed.
class FileSystemError : public Error {
  public:
    FileSystemError(const std::string& message, std::error_code code, std::filesystem::path path)
        : Error(message), code_(code), path_(std::move(path)) {}
    std::error_code code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::error_code code_;
    std::filesystem::path path_;
};

struct AtomicWriteOptions {
    // Both forms replace an existing target: a rename does on Linux and macOS.
    bool replace_if_exists = false;
};

// A fresh folder "<prefix>XXXXXX" inside `parent` (the system's temporary folder by default), removed
// with its contents however the scope ends. It is held under an exclusive flock(2) while it lives,
// which the kernel drops when the process dies however it dies: a folder whose lock can be taken has
// no writer any more. The one temporary folder of the program and of its tests.
class TemporaryFolder {
  public:
    TemporaryFolder() : TemporaryFolder(std::filesystem::temp_directory_path()) {}
    explicit TemporaryFolder(const std::filesystem::path& parent, std::string_view prefix = "tmp");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

namespace files_detail {

// Removes the temporary folders of `atomic_writer_to` for `target` that a killed writer left beside
// it (they may hold copies of secrets): folders "tmpXXXXXX" holding nothing but "_TMP_<target's
// name>" whose lock no living writer holds.
void remove_stale_temporary_folders(const std::filesystem::path& target);

void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                     bool replace_if_exists);
void move_entries_into(const std::filesystem::path& folder, const std::filesystem::path& target_dir,
                       bool replace_if_exists);
std::filesystem::path parent_folder_of(const std::filesystem::path& target);

}  // namespace files_detail

// Hands the body the path "_TMP_<target's file name>" inside a new temporary folder beside `target`;
// after the body returns, that file is renamed onto `target` (failing when the body wrote nothing).
// When the body throws, nothing is renamed and `target` is untouched. Returns what the body returns.
// Temporary folders that killed writers of the same target left behind are removed first.
template <class Body>
decltype(auto) atomic_writer_to(const std::filesystem::path& target, Body&& body,
                                AtomicWriteOptions options = {}) {
    files_detail::remove_stale_temporary_folders(target);
    TemporaryFolder folder(files_detail::parent_folder_of(target));
    const auto temporary_file = folder.path() / ("_TMP_" + target.filename().string());
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, const std::filesystem::path&>>) {
        body(temporary_file);
        files_detail::move_into_place(temporary_file, target, options.replace_if_exists);
    } else {
        auto result = body(temporary_file);
        files_detail::move_into_place(temporary_file, target, options.replace_if_exists);
        return result;
    }
}

// Hands the body a new temporary folder inside `target_dir`; after the body returns, every entry of it
// is moved into `target_dir` under its own name. When the body throws, nothing is moved.
template <class Body>
decltype(auto) atomic_multifile_writer_into(const std::filesystem::path& target_dir, Body&& body,
                                            AtomicWriteOptions options = {}) {
    TemporaryFolder folder(target_dir);
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, const std::filesystem::path&>>) {
        body(folder.path());
        files_detail::move_entries_into(folder.path(), target_dir, options.replace_if_exists);
    } else {
        auto result = body(folder.path());
        files_detail::move_entries_into(folder.path(), target_dir, options.replace_if_exists);
        return result;
    }
}

struct CopyDirOptions {
    // Copy into an existing destination; otherwise it must not exist.
    bool dirs_exist_ok = false;
    // Given a source folder and the names in it, the names to skip.
    std::function<std::vector<std::string>(const std::filesystem::path& folder,
                                           const std::vector<std::string>& names)>
        ignore;
};

// The entries copy_dir could not copy; everything else was copied.
class CopyDirError : public Error {
  public:
    struct Failure {
        std::filesystem::path source;
        std::filesystem::path destination;
        std::string reason;
    };
    explicit CopyDirError(std::vector<Failure> failures);
    const std::vector<Failure>& failures() const { return failures_; }

  private:
    std::vector<Failure> failures_;
};

// Copies one file with its permission bits and times, replacing the destination. Throws
// FileSystemError naming the file that could not be read or written.
void copy_file_with_metadata(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies a tree: file contents with permission bits and times. Unix-domain sockets are skipped
// ("Ignoring socket: {path}" on standard output), as are entries whose status cannot be read
// ("Could not stat {path}: {e}"). A symbolic link to something inside the source tree is followed,
// except one that leads back into a folder being copied, which stays a link, as does every link that
// points outside the tree or nowhere: a copy never loops and never pulls in files from elsewhere.
// Entries that fail are reported together at the end as a CopyDirError.
void copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
              const CopyDirOptions& options = {});

// `files` (relative to `directory`, or absolute under it) without those that an exclude file
// matches: every regular file named `exclude_file_name` under `directory` is read as git ignore
// patterns relative to its own folder and removes the listed files under that folder that match
// ("#" comments, "!" re-includes, a trailing "/" matches folders only, a "/" elsewhere anchors the
// pattern to the file's folder, "*", "?", "[...]" within a name and "**" across folders; the last
// matching pattern decides).
std::vector<std::filesystem::path> filter_excluded_files(const std::vector<std::filesystem::path>& files,
                                                         const std::filesystem::path& directory,
                                                         std::string_view exclude_file_name = ".gitignore");

}  // namespace drovanel
