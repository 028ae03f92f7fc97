#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace drovanel::test {

std::string read_file(const std::filesystem::path& path);
// The lines of a file, each with its line feed; a last line without one is kept as it is.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// The content of a gzip file; a damaged stream fails the running test.
std::string read_gzip(const std::filesystem::path& path);
// The lines of a gzip file, each with its line feed; a file ending inside a line fails the test.
std::vector<std::string> read_gzip_lines(const std::filesystem::path& path);

}  // namespace drovanel::test
