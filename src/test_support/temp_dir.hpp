#pragma once

#include <filesystem>
#include <optional>

#include "core/utils/files.hpp"

namespace drovanel::test {

// Where this process's TempDirs go: the system's temporary folder, but inside the test program's own
// folder in a death test's child. A child ends through _exit without destructors, so whatever it
// made (its fixture's folders too, when the threadsafe style re-runs the test) is left for the
// program to remove.
std::filesystem::path temp_dir_parent();

// A fresh folder removed with everything in it on destruction; its name says which program left it,
// should a killed test leave it behind.
class TempDir : public TemporaryFolder {
  public:
    TempDir() : TemporaryFolder(temp_dir_parent(), "drovanel-test-") {}
};

// The test program's folder for its death tests' children, held by its main for the whole run and
// removed at its end. In a death test's child (re-executed by the threadsafe style) it makes
// nothing: the program's folder is already named in the environment.
class DeathTestChildrensFolder {
  public:
    explicit DeathTestChildrensFolder(bool is_death_test_child);
    ~DeathTestChildrensFolder();
    DeathTestChildrensFolder(const DeathTestChildrensFolder&) = delete;
    DeathTestChildrensFolder& operator=(const DeathTestChildrensFolder&) = delete;

  private:
    std::optional<TemporaryFolder> folder_;
};

}  // namespace drovanel::test
