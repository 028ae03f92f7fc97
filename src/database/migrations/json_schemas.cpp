#include "database/migrations/json_schemas.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/models/json.hpp"
#include "core/utils/files.hpp"
#include "interfaces/messages/message_types.hpp"

namespace drovanel::database {
namespace {

bool is_exempt(std::string_view model, std::string_view field, std::string_view type) {
    return model == "SavedAgentMessage" && field == "message" && type == "CommandInputUserMessage";
}

// The schema as JSON with sorted keys, without its top-level description.
nlohmann::json comparable(const json::Json& schema) {
    nlohmann::json sorted = nlohmann::json::parse(schema.dump());
    if (sorted.is_object()) sorted.erase("description");
    return sorted;
}

}  // namespace

std::filesystem::path frozen_json_schemas_path() {
    return std::filesystem::path(DROVANEL_MIGRATIONS_DIR) / "frozen_json_schemas.json";
}

Schemas get_frozen_database_model_nested_json_schemas(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw FileSystemError(fmt::format("Cannot read {}", path.string()),
                              std::make_error_code(std::errc::no_such_file_or_directory), path);
    }
    std::stringstream text;
    text << in.rdbuf();
    return json::parse_text(text.str(), "Schemas");
}

void update_frozen_database_model_nested_json_schemas(const Schemas& schemas,
                                                      const std::filesystem::path& path) {
    const std::string text = nlohmann::json::parse(schemas.dump()).dump(2) + "\n";
    atomic_writer_to(path,
                     [&](const std::filesystem::path& temporary) {
                         std::ofstream out(temporary, std::ios::binary);
                         out << text;
                         out.close();
                         if (!out) {
                             throw FileSystemError(fmt::format("Cannot write {}", temporary.string()),
                                                   std::make_error_code(std::errc::io_error), temporary);
                         }
                     },
                     {.replace_if_exists = true});
}

Schemas get_json_schemas_of_all_nested_models(std::span<const schema::RegisteredModel> models) {
    Schemas out = Schemas::object();
    for (const schema::RegisteredModel& model : models) {
        Schemas fields = Schemas::object();
        for (const auto& [field, nested] : model.nested_json_schemas()) {
            Schemas types = Schemas::object();
            for (const auto& [type, schema] : nested) types[type] = schema;
            fields[field] = std::move(types);
        }
        if (!fields.empty()) out[model.class_name] = std::move(fields);
    }
    return out;
}

std::vector<std::string> get_potentially_breaking_changes(const Schemas& old_schemas,
                                                          const Schemas& new_schemas) {
    std::vector<std::string> messages;
    for (const auto& [model, old_fields] : old_schemas.items()) {
        auto new_fields = new_schemas.find(model);
        if (new_fields == new_schemas.end()) continue;
        for (const auto& [field, old_types] : old_fields.items()) {
            auto new_types = new_fields->find(field);
            if (new_types == new_fields->end()) continue;
            for (const auto& [type, old_schema] : old_types.items()) {
                if (is_exempt(model, field, type)) continue;
                auto new_schema = new_types->find(type);
                if (new_schema == new_types->end()) {
                    messages.push_back(fmt::format(
                        "Type '{}' has been removed from field '{}' of model '{}'.", type, field, model));
                } else if (comparable(old_schema) != comparable(*new_schema)) {
                    messages.push_back(fmt::format(
                        "Schema of type '{}' has changed for field '{}' of model '{}'.", type, field, model));
                }
            }
        }
    }
    return messages;
}

}  // namespace drovanel::database
