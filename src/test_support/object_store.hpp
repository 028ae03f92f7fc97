#pragma once

// A real S3-compatible object store for tests: s3rver (tools/s3rver, installed by scripts/s3rver.sh),
// on a free loopback port, its objects in a temporary folder, with one bucket made at start. It
// serves objects back over plain GET, so the program's own download path can fetch what was
// uploaded. Its one account is "S3RVER" / "S3RVER".
//
// s3rver 3.7.1 reads a Signature V4 request's access key id (an unknown one is refused with
// "InvalidAccessKeyId") and requires the payload hash header, but does not recompute V4 signatures.
//
//   class MyTest : public test::ObjectStoreTest {};   // skips without it; fails under CI=true
//   upload_file(path, "images/x.tar", std::string(test::kTestBucket), client_for(store()));

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/processes/running_process.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::test {

inline constexpr std::string_view kTestBucket = "drovanel-test-images";
inline constexpr std::string_view kObjectStoreAccessKey = "S3RVER";
inline constexpr std::string_view kObjectStoreSecretKey = "S3RVER";

// What is missing for the object store, with what installs it; none when all is here.
std::optional<std::string> missing_object_store_part();

class ObjectStore {
  public:
    ObjectStore();
    ~ObjectStore() { stop(); }
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // Returns once it accepts requests.
    void start();
    void stop();

    // "http://127.0.0.1:<port>", no trailing slash.
    std::string endpoint() const;
    // The environment a program uploads to this store with.
    std::map<std::string, std::string> environment() const;
    // Where objects of the bucket are fetched with plain GET: "<endpoint>/<bucket>/".
    std::string bucket_url() const;

  private:
    TempDir folder_;
    int port_;
    std::shared_ptr<RunningProcess> server_;
};

// Base of tests on the object store, one store per suite: skips without it, fails under CI=true.
class ObjectStoreTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() { store_.reset(); }
    void SetUp() override;
    static ObjectStore& store() { return *store_; }

  private:
    static inline std::unique_ptr<ObjectStore> store_;
    static inline std::optional<std::string> missing_;
};

}  // namespace drovanel::test
