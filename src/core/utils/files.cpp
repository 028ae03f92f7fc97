#include "core/utils/files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors/warning_hook.hpp"

namespace drovanel {
namespace fs = std::filesystem;

namespace files_detail {

// Gives `destination` the mode bits and times of `status`; false with errno set when that fails.
bool apply_metadata(const struct stat& status, const std::filesystem::path& destination) {
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    return ::chmod(destination.c_str(), status.st_mode & 07777) == 0 &&
           ::utimensat(AT_FDCWD, destination.c_str(), times, 0) == 0;
}

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int error) {
    const std::error_code code(error, std::generic_category());
    throw FileSystemError(fmt::format("{} {}: {}", what, path.string(), code.message()), code, path);
}

fs::path parent_folder_of(const fs::path& target) {
    const auto parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

constexpr std::string_view kTemporaryPrefix = "_TMP_";

bool is_temporary_folder_name(std::string_view name) {
    return name.size() == 9 && name.starts_with("tmp") &&
           std::all_of(name.begin() + 3, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Holds nothing but what atomic_writer_to puts there for `file_name`.
bool holds_only_temporary_file(const fs::path& folder, const std::string& file_name) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() != file_name) return false;
    }
    return !error;
}

void remove_stale_temporary_folders(const fs::path& target) {
    const fs::path parent = parent_folder_of(target);
    const std::string file_name = std::string(kTemporaryPrefix) + target.filename().string();
    std::error_code error;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        if (is_temporary_folder_name(it->path().filename().string()) && it->is_directory(error) &&
            !it->is_symlink(error)) {
            candidates.push_back(it->path());
        }
    }
    for (const auto& folder : candidates) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // A living writer holds its lock: its folder is left alone.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && holds_only_temporary_file(folder, file_name)) {
            fs::remove_all(folder, error);
            if (error) {
                warning_hook::warning(fmt::format("Could not remove the stale temporary folder {}: {}",
                                                  folder.string(), error.message()));
            }
        }
        ::close(fd);
    }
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
            // As for files: a link standing where a folder goes is replaced, never copied through.
            std::error_code error;
            if (fs::is_symlink(fs::symlink_status(destination, error))) fs::remove(destination, error);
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
        // A link already standing at the destination is replaced, never written through: it could
        // lead out of the destination tree.
        if (fs::is_symlink(fs::symlink_status(destination, error))) fs::remove(destination, error);
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
        if (error) {
            fail(source, destination, error.message());
            return;
        }
        copy_metadata(status, source, destination);
    }

    void copy_metadata(const struct stat& status, const fs::path& source, const fs::path& destination) {
        if (!files_detail::apply_metadata(status, destination))
            fail(source, destination, std::strerror(errno));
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

struct IgnorePattern {
    std::vector<std::string> segments;  // "**" spans any number of folders
    bool is_negated = false;
    bool is_folder_only = false;
};

struct IgnoreFile {
    fs::path folder;  // relative to the searched directory
    std::vector<IgnorePattern> patterns;
};

std::vector<std::string> split_segments(std::string_view text) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto slash = text.find('/', start);
        const auto end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start) segments.emplace_back(text.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

std::optional<IgnorePattern> parse_ignore_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.front() == '#') return std::nullopt;
    IgnorePattern pattern;
    if (line.front() == '!') {
        pattern.is_negated = true;
        line.erase(0, 1);
    } else if (line.starts_with("\\#") || line.starts_with("\\!")) {
        line.erase(0, 1);
    }
    if (line.ends_with('/')) {
        pattern.is_folder_only = true;
        line.pop_back();
    }
    const bool is_anchored = line.find('/') != std::string::npos;
    pattern.segments = split_segments(line);
    if (pattern.segments.empty()) return std::nullopt;
    if (!is_anchored) pattern.segments.insert(pattern.segments.begin(), "**");
    return pattern;
}

bool match_segments(const std::vector<std::string>& pattern, std::size_t p,
                    const std::vector<std::string>& path, std::size_t i) {
    if (p == pattern.size()) return i == path.size();
    if (pattern[p] == "**") {
        for (std::size_t k = i; k <= path.size(); ++k) {
            if (match_segments(pattern, p + 1, path, k)) return true;
        }
        return false;
    }
    return i < path.size() && ::fnmatch(pattern[p].c_str(), path[i].c_str(), FNM_PERIOD) == 0 &&
           match_segments(pattern, p + 1, path, i + 1);
}

// Whether the pattern names the file itself or one of the folders it lies in.
bool pattern_matches(const IgnorePattern& pattern, const std::vector<std::string>& path) {
    for (std::size_t length = 1; length <= path.size(); ++length) {
        const bool is_folder = length < path.size();
        if (pattern.is_folder_only && !is_folder) continue;
        const std::vector<std::string> prefix(path.begin(),
                                              path.begin() + static_cast<std::ptrdiff_t>(length));
        if (match_segments(pattern.segments, 0, prefix, 0)) return true;
    }
    return false;
}

std::vector<IgnoreFile> read_ignore_files(const fs::path& directory, std::string_view name) {
    std::vector<IgnoreFile> ignore_files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() != name || it->is_symlink(error) || !it->is_regular_file(error)) continue;
        IgnoreFile ignore_file{it->path().parent_path().lexically_relative(directory), {}};
        std::ifstream in(it->path());
        for (std::string line; std::getline(in, line);) {
            if (auto pattern = parse_ignore_line(line)) ignore_file.patterns.push_back(std::move(*pattern));
        }
        ignore_files.push_back(std::move(ignore_file));
    }
    // Deeper files speak last, so they override the ones above them.
    const auto depth = [](const IgnoreFile& f) { return std::distance(f.folder.begin(), f.folder.end()); };
    std::stable_sort(ignore_files.begin(), ignore_files.end(),
                     [&](const IgnoreFile& a, const IgnoreFile& b) { return depth(a) < depth(b); });
    return ignore_files;
}

}  // namespace files_detail

TemporaryFolder::TemporaryFolder(const fs::path& parent, std::string_view prefix) {
    // A cleaner may take the folder between mkdtemp and the lock: then it is gone (or going), and a
    // new one is made.
    while (true) {
        std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            files_detail::throw_errno("Could not create a temporary folder in", parent, errno);
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) files_detail::throw_errno("Could not open the temporary folder", pattern, errno);
        struct stat status {};
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (::fstat(fd, &status) == 0 && status.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        path_ = pattern;
        lock_fd_ = fd;
        return;
    }
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) {
        warning_hook::warning(
            fmt::format("Could not remove the temporary folder {}: {}", path_.string(), error.message()));
    }
    ::close(lock_fd_);
}

std::vector<fs::path> filter_excluded_files(const std::vector<fs::path>& files, const fs::path& directory,
                                            std::string_view exclude_file_name) {
    const auto ignore_files = files_detail::read_ignore_files(directory, exclude_file_name);
    std::vector<fs::path> kept;
    for (const auto& file : files) {
        const auto relative =
            (file.is_absolute() ? file.lexically_relative(directory) : file).lexically_normal();
        bool is_excluded = false;
        for (const auto& ignore_file : ignore_files) {
            const auto inside = relative.lexically_relative(ignore_file.folder);
            if (inside.empty() || *inside.begin() == "..") continue;
            const auto segments = files_detail::split_segments(inside.generic_string());
            for (const auto& pattern : ignore_file.patterns) {
                if (files_detail::pattern_matches(pattern, segments)) is_excluded = !pattern.is_negated;
            }
        }
        if (!is_excluded) kept.push_back(file);
    }
    return kept;
}

CopyDirError::CopyDirError(std::vector<Failure> failures)
    : Error(files_detail::describe_failures(failures)), failures_(std::move(failures)) {}

void copy_dir(const fs::path& source, const fs::path& destination, const CopyDirOptions& options) {
    files_detail::TreeCopier(source, options).copy(source, destination);
}

void copy_file_with_metadata(const std::filesystem::path& source, const std::filesystem::path& destination) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0)
        files_detail::throw_errno("Could not read the times of", source, errno);
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    if (!files_detail::apply_metadata(status, destination)) {
        files_detail::throw_errno("Could not set the mode and times of", destination, errno);
    }
}

}  // namespace drovanel
