#include "test_support/object_store.hpp"

#include <cstdlib>
#include <stdexcept>

#include "core/utils/process_env.hpp"
#include "test_support/ssh_server.hpp"

namespace drovanel::test {
namespace {

// Prints the pinned s3rver's folder, or fails when it is not installed.
constexpr const char* kInstallScript = DROVANEL_S3RVER_SCRIPT;

std::optional<std::filesystem::path> s3rver_folder() {
    const FinishedProcess found = run_blocking({"bash", kInstallScript, "path"}, {.is_checked = false});
    if (found.returncode != 0) return std::nullopt;
    std::string folder = found.stdout;
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    return std::filesystem::path(folder);
}

}  // namespace

std::optional<std::string> missing_object_store_part() {
    if (!is_executable_on_path("node")) return "no node on the PATH (scripts/install-deps.sh installs it)";
    if (!s3rver_folder())
        return "s3rver is not installed (scripts/install-deps.sh installs it with scripts/s3rver.sh)";
    return std::nullopt;
}

ObjectStore::ObjectStore() : port_(free_loopback_port()) {}

void ObjectStore::start() {
    const auto folder = s3rver_folder();
    if (!folder) throw std::runtime_error("s3rver is not installed");
    server_ = start_test_server(
        {"node", (*folder / "bin" / "s3rver").string(), "-d", (folder_.path() / "data").string(), "-a",
         "127.0.0.1", "-p", std::to_string(port_), "--configure-bucket", std::string(kTestBucket)},
        "S3rver listening on", "s3rver");
}

void ObjectStore::stop() {
    stop_test_server(server_);
}

std::string ObjectStore::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::map<std::string, std::string> ObjectStore::environment() const {
    return {{"AWS_ACCESS_KEY_ID", std::string(kObjectStoreAccessKey)},
            {"AWS_SECRET_ACCESS_KEY", std::string(kObjectStoreSecretKey)},
            {"AWS_ENDPOINT_URL_S3", endpoint()},
            {"DROVANEL_IMAGE_BUCKET", std::string(kTestBucket)}};
}

std::string ObjectStore::bucket_url() const {
    return endpoint() + "/" + std::string(kTestBucket) + "/";
}

void ObjectStoreTest::SetUpTestSuite() {
    missing_ = missing_object_store_part();
    if (missing_) return;
    store_ = std::make_unique<ObjectStore>();
    store_->start();
}

void ObjectStoreTest::SetUp() {
    if (missing_) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string_view(ci) == "true") FAIL() << *missing_;
        GTEST_SKIP() << *missing_;
    }
}

}  // namespace drovanel::test
