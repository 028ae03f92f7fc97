#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

namespace drovanel {

// An SSH endpoint.
struct SSHConnectionData {
    std::string host;
    int port = 0;
    std::string user;
    std::optional<std::filesystem::path> keyfile;
};
BOOST_DESCRIBE_STRUCT(SSHConnectionData, (), (host, port, user, keyfile))

}  // namespace drovanel
