#pragma once

// The JSON Schemas of the records nested in the JSON columns (task inputs and states, saved
// messages, errors), frozen at the last released migration state, and the comparison that finds
// the changes that could break stored rows (those need a hand-written data migration).
//
// Schemas: record class name -> field name -> nested record class name -> its JSON Schema.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/models/json_fwd.hpp"
#include "database/schema/tables.hpp"

namespace drovanel::database {

using Schemas = json::Json;

// The frozen schema file shipped beside the revisions.
std::filesystem::path frozen_json_schemas_path();

// The frozen schemas; FileSystemError when the file cannot be read, ValidationError when it is no JSON.
Schemas get_frozen_database_model_nested_json_schemas(
    const std::filesystem::path& path = frozen_json_schemas_path());

// Writes the file whole (never half-written): keys sorted, an indent of two blanks, a final line break.
void update_frozen_database_model_nested_json_schemas(
    const Schemas& schemas, const std::filesystem::path& path = frozen_json_schemas_path());

// The schemas of the given registered models in their order; classes and fields without nested
// records get no entry.
Schemas get_json_schemas_of_all_nested_models(std::span<const schema::RegisteredModel> models);

// Messages for every nested type of the old map that the new one removed from its field ("Type
// '<type>' has been removed from field '<field>' of model '<model>'.") or whose schema changed
// beyond its top-level description ("Schema of type '<type>' has changed for field '<field>' of
// model '<model>'."), in the old map's order. Added or removed records and fields, and types added
// to a field, are not reported. CommandInputUserMessage in SavedAgentMessage.message is exempt.
std::vector<std::string> get_potentially_breaking_changes(const Schemas& old_schemas,
                                                          const Schemas& new_schemas);

}  // namespace drovanel::database
