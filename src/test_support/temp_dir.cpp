#include "test_support/temp_dir.hpp"

#include <string>
#include <system_error>

#include <stdlib.h>

namespace drovanel::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drovanel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace drovanel::test
