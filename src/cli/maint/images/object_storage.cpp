#include "cli/maint/images/object_storage.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/http/http_client.hpp"
#include "providers/docker/image_tarball.hpp"

namespace drovanel::maint {

namespace {

std::string variable_or_empty(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? "" : value;
}

std::string first_set(std::initializer_list<std::string_view> names, std::string fallback = "") {
    for (const std::string_view name : names) {
        if (std::string value = variable_or_empty(name); !value.empty()) return value;
    }
    return fallback;
}

// Keys are sent as they are signed: unreserved characters and "/" literally, the rest escaped.
std::string escaped_key(std::string_view key) {
    std::string out;
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", u);
    }
    return out;
}

// The text between <Tag> and </Tag> of an error document; empty when absent.
std::string xml_element(std::string_view document, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const auto start = document.find(open);
    if (start == std::string_view::npos) return "";
    const auto end = document.find(fmt::format("</{}>", tag), start);
    if (end == std::string_view::npos) return "";
    return std::string(document.substr(start + open.size(), end - start - open.size()));
}

// Large tarballs take long; only a stalled connection should end an upload early.
constexpr auto kUploadTimeout = std::chrono::hours(2);

void put_object(http::Request request, const std::string& payload_sha256, const std::string& key,
                const std::string& bucket, const StorageClient& client) {
    request.method = "PUT";
    request.url = client.object_url(bucket, key);
    request.timeout = kUploadTimeout;
    request.headers.emplace_back("x-amz-content-sha256", payload_sha256);
    if (!client.session_token.empty())
        request.headers.emplace_back("x-amz-security-token", client.session_token);
    request.aws_signature = {.provider = "aws:amz:" + client.region + ":s3",
                             .access_key_id = client.access_key_id,
                             .secret_access_key = client.secret_access_key};
    const http::Response response = http::send(request);
    if (response.status >= 200 && response.status < 300) return;
    const std::string code = xml_element(response.body, "Code");
    const std::string message = xml_element(response.body, "Message");
    if (code.empty())
        throw StorageError(fmt::format("Uploading {} failed with status {}", key, response.status));
    throw StorageError(fmt::format("{}: {}", code, message));
}

}  // namespace

StorageClient StorageClient::from_environment() {
    StorageClient client{
        .access_key_id = variable_or_empty("AWS_ACCESS_KEY_ID"),
        .secret_access_key = variable_or_empty("AWS_SECRET_ACCESS_KEY"),
        .session_token = variable_or_empty("AWS_SESSION_TOKEN"),
        .region = first_set({"AWS_REGION", "AWS_DEFAULT_REGION"}, std::string(kDefaultStorageRegion)),
        .endpoint = first_set({"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"})};
    if (client.access_key_id.empty() || client.secret_access_key.empty())
        throw StorageError(
            "Object storage needs AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment");
    while (client.endpoint.ends_with('/')) client.endpoint.pop_back();
    return client;
}

std::string StorageClient::object_url(std::string_view bucket, std::string_view key) const {
    if (endpoint.empty())
        return fmt::format("https://{}.s3.{}.amazonaws.com/{}", bucket, region, escaped_key(key));
    return fmt::format("{}/{}/{}", endpoint, bucket, escaped_key(key));
}

std::string image_bucket() {
    if (std::string bucket = variable_or_empty(kImageBucketVariable); !bucket.empty()) return bucket;
    // The view parsed below points into this string.
    const std::string download_base = DrovanelSettings{}.IMAGE_CDN_BASE_URL;
    return std::string(boost::urls::parse_uri(download_base)->host());
}

std::string content_type_for(const std::filesystem::path& path) {
    static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
        {".tar", "application/x-tar"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".gz", "application/gzip"},
        {".zip", "application/zip"}};
    const std::string extension = path.extension().string();
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return std::string(type);
    }
    return "";
}

std::string upload_file(const std::filesystem::path& local_path, const std::string& key,
                        const std::string& bucket, const StorageClient& client) {
    const std::string sha256 = file_sha256(local_path);
    http::Request request{.body_file = local_path};
    if (const std::string type = content_type_for(local_path); !type.empty())
        request.headers.emplace_back("Content-Type", type);
    put_object(std::move(request), sha256, key, bucket, client);
    return sha256;
}

}  // namespace drovanel::maint
