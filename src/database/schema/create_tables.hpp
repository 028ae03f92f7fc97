#pragma once

// create_tables<T>(name, options): describes a record's tables and registers them (with their
// trigger statements and the JSON Schemas of the records nested in its JSON columns).

#include <string>
#include <string_view>

#include "database/schema/database_model.hpp"
#include "database/schema/json_schema.hpp"
#include "database/schema/tables.hpp"

namespace drovanel::schema {

// field name -> nested record class name -> JSON Schema, for the fields that hold records.
template <class T>
NestedSchemas nested_json_schemas_of() {
    NestedSchemas out;
    boost::mp11::mp_for_each<record_members<T>>([&](auto member) {
        using Field = std::remove_cvref_t<decltype(std::declval<T>().*member.pointer)>;
        std::vector<std::pair<std::string, json::Json>> nested;
        boost::mp11::mp_for_each<
            boost::mp11::mp_transform<std::type_identity, typename NestedRecords<Field>::type>>(
            [&](auto identity) {
                using Nested = typename decltype(identity)::type;
                nested.emplace_back(json::type_name_of<Nested>(), json_schema<Nested>());
            });
        if (!nested.empty()) out.emplace_back(std::string(member.name), std::move(nested));
    });
    return out;
}

template <class T>
const RegisteredModel& create_tables(std::string table_name, TableOptions options = {}) {
    check_database_model<T>();
    RegisteredModel model = build_registered_model(json::type_name_of<T>(), std::move(table_name),
                                                   record_columns<T>(), std::move(options));
    model.nested_json_schemas = &nested_json_schemas_of<T>;
    metadata().add(std::move(model));
    return metadata().models().back();
}

}  // namespace drovanel::schema
