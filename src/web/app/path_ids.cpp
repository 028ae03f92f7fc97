#include "web/app/path_ids.hpp"

#include <fmt/format.h>

#include "web/http_records.hpp"

namespace drovanel::web {

ProjectID validate_project_id(std::string_view text) {
    try {
        return ProjectID(text);
    } catch (const std::exception&) {
        throw HttpException(422, fmt::format("Invalid project ID format: {}", text));
    }
}

}  // namespace drovanel::web
