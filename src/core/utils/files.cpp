#include "core/utils/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log/log.hpp"

namespace drovanel {
namespace fs = std::filesystem;

namespace files_detail {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
    const std::error_code code(error, std::generic_category());
    throw FileSystemError(fmt::format("{} {}: {}", what, path.string(), code.message()), code, path);
}

fs::path parent_folder_of(const fs::path& target) {
    const auto parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

TemporaryFolder::TemporaryFolder(const fs::path& parent) {
    std::string pattern = (parent / "tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw_errno("Could not create a temporary folder in", parent, errno);
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) log::warning("Could not remove the temporary folder {}: {}", path_.string(), error.message());
}

void move_into_place(const fs::path& from, const fs::path& to, bool /*replace_if_exists*/) {
    // rename(2) replaces an existing file in one step, so readers see the old file or the new one.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        throw_errno(fmt::format("Could not move {} to", from.string()), to, error);
    }
}

void move_entries_into(const fs::path& folder, const fs::path& target_dir, bool replace_if_exists) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries)
        move_into_place(entry, target_dir / entry.filename(), replace_if_exists);
}

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

class TreeCopier {
  public:
    TreeCopier(const fs::path& source, const CopyDirOptions& options) : options_(options) {
        std::error_code error;
        root_ = fs::canonical(source, error);
        if (error)
            throw FileSystemError(fmt::format("Cannot copy {}: {}", source.string(), error.message()), error,
                                  source);
    }

    void copy(const fs::path& source, const fs::path& destination) {
        if (!fs::is_directory(root_)) {
            throw FileSystemError(fmt::format("Not a directory: {}", source.string()),
                                  std::make_error_code(std::errc::not_a_directory), source);
        }
        if (fs::exists(fs::symlink_status(destination)) && !options_.dirs_exist_ok) {
            throw FileSystemError(fmt::format("File exists: {}", destination.string()),
                                  std::make_error_code(std::errc::file_exists), destination);
        }
        copy_folder(source, destination);
        if (!failures_.empty()) throw CopyDirError(std::move(failures_));
    }

  private:
    void fail(const fs::path& source, const fs::path& destination, std::string reason) {
        failures_.push_back({source, destination, std::move(reason)});
    }

    void copy_folder(const fs::path& source, const fs::path& destination) {
        struct stat folder_status {};
        if (::stat(source.c_str(), &folder_status) != 0) {
            fail(source, destination, std::strerror(errno));
            return;
        }
        active_.push_back({folder_status.st_dev, folder_status.st_ino});

        std::error_code error;
        fs::create_directories(destination, error);
        if (error) {
            fail(source, destination, error.message());
            active_.pop_back();
            return;
        }

        std::vector<std::string> names;
        for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error)) {
            names.push_back(it->path().filename().string());
        }
        if (error) fail(source, destination, error.message());
        std::sort(names.begin(), names.end());
        std::vector<std::string> ignored;
        if (options_.ignore) ignored = options_.ignore(source, names);

        for (const auto& name : names) {
            if (std::find(ignored.begin(), ignored.end(), name) != ignored.end()) continue;
            copy_entry(source / name, destination / name);
        }
        copy_metadata(folder_status, source, destination);
        active_.pop_back();
    }

    void copy_entry(const fs::path& source, const fs::path& destination) {
        struct stat status {};
        if (::lstat(source.c_str(), &status) != 0) {
            fmt::print("Could not stat {}: {}\n", source.string(), std::strerror(errno));
            std::fflush(stdout);
            return;
        }
        if (S_ISLNK(status.st_mode)) {
            copy_link(source, destination);
        } else {
            copy_by_kind(status, source, destination);
        }
    }

    void copy_by_kind(const struct stat& status, const fs::path& source, const fs::path& destination) {
        if (S_ISSOCK(status.st_mode)) {
            fmt::print("Ignoring socket: {}\n", source.string());
            std::fflush(stdout);
        } else if (S_ISDIR(status.st_mode)) {
            copy_folder(source, destination);
        } else if (S_ISREG(status.st_mode)) {
            copy_file(status, source, destination);
        } else if (S_ISFIFO(status.st_mode)) {
            // Reading a named pipe would wait for a writer that may never come.
            fail(source, destination, fmt::format("`{}` is a named pipe", source.string()));
        } else {
            fail(source, destination, fmt::format("`{}` is a special file", source.string()));
        }
    }

    // Followed when it leads to something inside the tree that is not a folder being copied.
    void copy_link(const fs::path& source, const fs::path& destination) {
        std::error_code error;
        const auto resolved = fs::canonical(source, error);
        if (!error && is_inside_tree(resolved)) {
            struct stat target_status {};
            if (::stat(source.c_str(), &target_status) == 0 &&
                !(S_ISDIR(target_status.st_mode) &&
                  is_active({target_status.st_dev, target_status.st_ino}))) {
                copy_by_kind(target_status, source, destination);
                return;
            }
        }
        recreate_link(source, destination);
    }

    bool is_inside_tree(const fs::path& resolved) const {
        const auto relative = resolved.lexically_relative(root_);
        return !relative.empty() && *relative.begin() != "..";
    }

    bool is_active(const FolderId& id) const {
        return std::find(active_.begin(), active_.end(), id) != active_.end();
    }

    void recreate_link(const fs::path& source, const fs::path& destination) {
        std::error_code error;
        const auto link_text = fs::read_symlink(source, error);
        if (error) {
            fail(source, destination, error.message());
            return;
        }
        const auto existing = fs::symlink_status(destination, error);
        if (fs::exists(existing) && !fs::is_directory(existing)) fs::remove(destination, error);
        fs::create_symlink(link_text, destination, error);
        if (error) fail(source, destination, error.message());
    }

    void copy_file(const struct stat& status, const fs::path& source, const fs::path& destination) {
        std::error_code error;
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
        if (error) {
            fail(source, destination, error.message());
            return;
        }
        copy_metadata(status, source, destination);
    }

    void copy_metadata(const struct stat& status, const fs::path& source, const fs::path& destination) {
        const struct timespec times[2] = {status.st_atim, status.st_mtim};
        if (::chmod(destination.c_str(), status.st_mode & 07777) != 0 ||
            ::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0) {
            fail(source, destination, std::strerror(errno));
        }
    }

    const CopyDirOptions& options_;
    fs::path root_;
    std::vector<FolderId> active_;  // folders on the way down to the current one
    std::vector<CopyDirError::Failure> failures_;
};

std::string describe_failures(const std::vector<CopyDirError::Failure>& failures) {
    std::string text =
        fmt::format("{} entr{} could not be copied:", failures.size(), failures.size() == 1 ? "y" : "ies");
    for (const auto& failure : failures) {
        text += fmt::format("\n{} -> {}: {}", failure.source.string(), failure.destination.string(),
                            failure.reason);
    }
    return text;
}

}  // namespace files_detail

CopyDirError::CopyDirError(std::vector<Failure> failures)
    : Error(files_detail::describe_failures(failures)), failures_(std::move(failures)) {}

void copy_dir(const fs::path& source, const fs::path& destination, const CopyDirOptions& options) {
    files_detail::TreeCopier(source, options).copy(source, destination);
}

}  // namespace drovanel
