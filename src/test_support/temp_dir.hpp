#pragma once

#include <filesystem>

#include "core/utils/files.hpp"

namespace drovanel::test {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction;
// its name says which program left it, should a killed test leave it behind.
class TempDir : public TemporaryFolder {
  public:
    TempDir() : TemporaryFolder(std::filesystem::temp_directory_path(), "drovanel-test-") {}
};

}  // namespace drovanel::test
