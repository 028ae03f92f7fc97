#pragma once

// A provider's record in the data folder, read once when the provider is made.

#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "core/errors/errors.hpp"
#include "core/log/log_exception.hpp"

namespace drovanel {

// The record `parse` makes of the file's text. A missing file is an empty record; one that cannot
// be read or parsed is logged ("Failed to load <what> from <path>") and empty too, so a damaged file
// never keeps the provider from starting.
template <class Record, class Parse>
Record load_record_file(const std::filesystem::path& path, Parse&& parse, std::string_view what) {
    if (!std::filesystem::exists(path)) return {};
    try {
        std::ifstream stream(path, std::ios::binary);
        if (!stream) throw Error(fmt::format("Cannot open {}", path.string()));
        std::ostringstream content;
        content << stream.rdbuf();
        return parse(content.str());
    } catch (const std::exception& e) {
        log_exception(e, "Failed to load {} from {}", what, path.string());
        return {};
    }
}

}  // namespace drovanel
