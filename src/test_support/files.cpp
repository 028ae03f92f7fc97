#include "test_support/files.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

namespace drovanel::test {
namespace files_detail {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace files_detail

std::string read_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    return files_detail::split_lines(read_file(path));
}

std::string read_gzip(const std::filesystem::path& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return {};
    std::string text;
    char buffer[4096];
    int count = 0;
    while ((count = gzread(file, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    EXPECT_EQ(count, 0) << "gzip stream of " << path << " is damaged";
    gzclose(file);
    return text;
}

std::vector<std::string> read_gzip_lines(const std::filesystem::path& path) {
    const auto text = read_gzip(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a rotated file ends inside a line: " << path;
    return files_detail::split_lines(text);
}

}  // namespace drovanel::test
