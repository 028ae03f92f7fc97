#include "core/secrets/secret.hpp"

#include "core/models/json.hpp"

namespace drovanel::json {

Json Traits<Secret>::dump(const Secret& value, const DumpOptions& options) {
    return options.is_secret_revealed ? Json(value.unwrap()) : Json(kSecretMask);
}

void Traits<Secret>::write(TextWriter& out, const Secret& value, const DumpOptions& options) {
    out.string(options.is_secret_revealed ? std::string_view(value.unwrap()) : kSecretMask);
}

Secret Traits<Secret>::load(const Json& json, LoadContext& context) {
    context.expect(json.is_string(), "a string", json);
    return Secret(json.get<std::string>());
}

}  // namespace drovanel::json
