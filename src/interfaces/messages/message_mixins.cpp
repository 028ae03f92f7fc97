#include "interfaces/messages/message_mixins.hpp"

#include <boost/url/parse.hpp>

namespace drovanel::message_detail {

void check_error_presence(std::string_view type_name, const std::optional<SerializedException>& error,
                          bool is_error_expected) {
    if (error.has_value() == is_error_expected) return;
    throw ValidationError(std::string(type_name),
                          {{"error", is_error_expected ? "Input should be a serialized exception, not null"
                                                       : "Input should be None"}});
}

void check_url(std::string_view type_name, std::string_view field, std::string_view url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || parsed->scheme().empty()) {
        throw ValidationError(std::string(type_name), {{std::string(field), "Input should be a valid URL"}});
    }
}

}  // namespace drovanel::message_detail
