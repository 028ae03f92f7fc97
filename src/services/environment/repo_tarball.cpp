#include "services/environment/repo_tarball.hpp"

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "core/processes/local_command.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel {

std::vector<std::string> split_nul_separated_names(std::string_view listed) {
    std::vector<std::string> names;
    std::string_view::size_type start = 0;
    while (start < listed.size()) {
        const auto end = listed.find('\0', start);
        const auto stop = end == std::string_view::npos ? listed.size() : end;
        if (stop > start) names.emplace_back(listed.substr(start, stop - start));
        start = stop + 1;
    }
    return names;
}

void create_archived_repo(const std::filesystem::path& active_repo_path,
                          const std::filesystem::path& cached_tarball_path,
                          ConcurrencyGroup& concurrency_group) {
    const std::filesystem::path folder = cached_tarball_path.parent_path();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    const FinishedProcess listed = concurrency_group.run_process_to_completion(
        {"git", "ls-files", "-z", "--cached", "--exclude-standard"}, {.cwd = active_repo_path});
    std::vector<std::string> files = split_nul_separated_names(listed.stdout);
    for (const char* git_folder : {".git/objects", ".git/refs", ".git/logs"}) files.emplace_back(git_folder);

    const TemporaryFolder scratch(std::filesystem::temp_directory_path(), "drovanel-tarball-");
    const std::filesystem::path list_file = scratch.path() / "files";
    {
        std::ofstream out(list_file, std::ios::binary);
        for (const std::string& file : files) {
            out.write(file.data(), static_cast<std::streamsize>(file.size()));
            out.put('\0');
        }
        out.close();
        if (!out)
            throw FileSystemError("Could not write the file list", std::make_error_code(std::errc::io_error),
                                  list_file);
    }

    ProcessEnv process_env = current_process_env();
    process_env["COPYFILE_DISABLE"] = "1";
    atomic_writer_to(cached_tarball_path, [&](const std::filesystem::path& temporary_tarball) {
        // --null and --verbatim-files-from must come before --files-from, which they govern.
        concurrency_group.run_process_to_completion(
            {"tar", "-cf", temporary_tarball.string(), "--null", "--verbatim-files-from", "--files-from",
             list_file.string()},
            {.cwd = active_repo_path, .env = process_env});
    });
}

}  // namespace drovanel
