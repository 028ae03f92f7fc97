#include "web/views/stream_records.hpp"

#include <string_view>

#include "core/models/json.hpp"
#include "database/sql/database_url.hpp"

namespace drovanel {

namespace stream_records_detail {

// Never written into the stream.
constexpr std::string_view kSecretSettings[] = {"SESSION_TOKEN", "GITLAB_DEFAULT_TOKEN",
                                                "AUTHENTIK_CLIENT_ID"};

}  // namespace stream_records_detail

json::Json dump_streamed_settings(const DrovanelSettings& settings) {
    // The field names are the variables' names: never camelCased.
    json::Json out = json::dump_value(settings, {.is_camel_case = false});
    for (std::string_view key : stream_records_detail::kSecretSettings) out.erase(std::string(key));
    out["DATABASE_URL"] = sql::mask_database_url(settings.DATABASE_URL);
    return out;
}

namespace json {

Json Traits<UserUpdate>::dump(const UserUpdate& value, const DumpOptions& options) {
    Json out = detail::dump_record(value, options);
    out["settings"] = value.settings ? dump_streamed_settings(*value.settings) : Json(nullptr);
    return out;
}

UserUpdate Traits<UserUpdate>::load(const Json& json, LoadContext& context) {
    return detail::load_record<UserUpdate>(json, context);
}

}  // namespace json

}  // namespace drovanel

DROVANEL_DEFINE_JSON(drovanel::InsertedChatMessage);
DROVANEL_DEFINE_JSON(drovanel::TaskUpdate);
DROVANEL_DEFINE_JSON(drovanel::LocalRepoInfo);
DROVANEL_DEFINE_JSON(drovanel::UserUpdate);
