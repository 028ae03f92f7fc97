#pragma once

// A data folder for this test process, in place of the user's: set before the first
// get_drovanel_folder() call (a fixture's SetUpTestSuite). Its name holds a blank so that paths
// built from it must be quoted wherever a shell line carries them. Removed at process exit.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace drovanel::test {

inline const std::filesystem::path& use_temporary_data_folder() {
    struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("drovanel data " + std::to_string(::getpid()));
        Folder() {
            std::filesystem::create_directories(path);
            ::setenv("DROVANEL_FOLDER", path.c_str(), 1);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace drovanel::test
