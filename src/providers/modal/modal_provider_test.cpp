#include "providers/modal/modal_provider.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/errors/platform_errors.hpp"
#include "providers/modal/modal_errors.hpp"
#include "providers/modal/modal_images.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_modal_backend.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

void write_text_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

std::exception_ptr timeout() {
    return std::make_exception_ptr(ModalSandboxTimeoutError("timed out"));
}

std::vector<log::Record> warnings(const test::LogCapture& capture) {
    std::vector<log::Record> result;
    for (const auto& record : capture.records()) {
        if (record.level.no == log::kWarning.no) result.push_back(record);
    }
    return result;
}

class ModalProviderTest : public ::testing::Test {
  protected:
    ModalProvider make_provider(ModalProviderOptions options = {}) {
        if (!options.sandbox.sleeper)
            options.sandbox.sleeper = [this](auto wait) { sleeps_.push_back(wait.count()); };
        if (!options.sandbox.uniform) options.sandbox.uniform = [](double, double high) { return high; };
        return ModalProvider(backend_, data_.path(), std::move(options));
    }

    ModalImage image() const {
        return {.image_id = ModalImageObjectID("im-1"), .project_id = project_, .app_name = "app"};
    }

    std::shared_ptr<ModalEnvironment> environment(ModalProvider& provider,
                                                  ModalEnvironmentConfig config = {}) {
        return provider.create_modal_environment(image(), config, group_);
    }

    test::TempDir data_;
    ConcurrencyGroup group_{"modal"};
    ProjectID project_;
    std::shared_ptr<test::FakeModalBackend> backend_ = std::make_shared<test::FakeModalBackend>();
    std::vector<double> sleeps_;
};

TEST_F(ModalProviderTest, SnapshotRecordLoadsWhatIsValidAndLogsTheRest) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
        ModalSnapshotRecord expected;
        bool is_logged;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}, false},
        {"one entry", R"({"sb-1": "im-9"})", {{"sb-1", "im-9"}}, false},
        {"invalid JSON", R"({"sb-1": )", {}, true},
        {"not an object", R"(["sb-1"])", {}, true},
        {"an id that is no text", R"({"sb-1": 3})", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir data;
        const auto path = modal_snapshots_path(data.path());
        if (c.content) write_text_file(path, *c.content);
        const test::LogCapture capture;
        const ModalProvider provider(backend_, data.path());
        EXPECT_EQ(provider.snapshots(), c.expected);
        const auto records = capture.records();
        const bool is_logged = std::any_of(records.begin(), records.end(), [&](const auto& r) {
            return r.message.starts_with("Failed to load modal snapshot data from " + path.string());
        });
        EXPECT_EQ(is_logged, c.is_logged);
    }
}

TEST_F(ModalProviderTest, ConcurrentSnapshotsLeaveOneWholeFile) {
    auto provider = make_provider();
    constexpr int kWriters = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&provider, w] {
            for (int i = 0; i < kEach; ++i) {
                provider.on_snapshot(fmt::format("sb-{}", w),
                                     ModalImage{.image_id = ModalImageObjectID(fmt::format("im-{}-{}", w, i)),
                                                .project_id = ProjectID(),
                                                .app_name = "a"},
                                     false);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    const auto loaded = load_modal_snapshots(provider.snapshots_path());
    ASSERT_EQ(loaded.size(), static_cast<std::size_t>(kWriters));
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(loaded.at(fmt::format("sb-{}", w)), fmt::format("im-{}-{}", w, kEach - 1));
    EXPECT_EQ(loaded, provider.snapshots());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(provider.snapshots_path().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("snapshots.json")) << "no temporary file is left";
}

TEST_F(ModalProviderTest, SandboxCreationRetriesTimeouts) {
    struct Case {
        std::string name;
        int timeouts;
        bool is_created;
    };
    const std::vector<Case> cases = {
        {"no time-out", 0, true},
        {"two time-outs then success", 2, true},
        {"three time-outs", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_ = std::make_shared<test::FakeModalBackend>();
        for (int i = 0; i < c.timeouts; ++i) backend_->fail_next_create(timeout());
        std::vector<std::pair<double, double>> ranges;
        std::vector<double> sleeps;
        const SandboxBuildOptions options{
            .uniform =
                [&](double low, double high) {
                    ranges.emplace_back(low, high);
                    return (low + high) / 2;
                },
            .sleeper = [&](auto wait) { sleeps.push_back(wait.count()); },
        };
        const test::LogCapture capture;
        const auto app = backend_->run_app("a", true, nullptr);
        const auto failure = test::failure_of([&] {
            build_sandbox_in_app(*backend_, app, {.base = ModalImageFromId{"im-1"}, .layers = {}}, {},
                                 options);
        });
        EXPECT_EQ(failure == nullptr, c.is_created);
        if (!c.is_created) {
            const auto* timed_out = exception_cast<ModalExecutorTimeoutError>(failure);
            ASSERT_NE(timed_out, nullptr);
            EXPECT_EQ(std::string(timed_out->what()), "While creating sandbox");
        }
        EXPECT_EQ(backend_->create_attempts(), std::min(c.timeouts + 1, 3));
        const auto expected_waits = std::min(c.timeouts, 2);
        // Before the second attempt 1 s exactly; before the third between 1 and 3 s.
        const std::vector<std::pair<double, double>> all_ranges = {{1.0, 1.0}, {1.0, 3.0}};
        EXPECT_EQ(ranges, std::vector(all_ranges.begin(), all_ranges.begin() + expected_waits));
        const std::vector<double> all_sleeps = {1.0, 2.0};
        EXPECT_EQ(sleeps, std::vector(all_sleeps.begin(), all_sleeps.begin() + expected_waits));
        const auto warned = warnings(capture);
        ASSERT_EQ(warned.size(), static_cast<std::size_t>(expected_waits));
        if (expected_waits > 0) {
            EXPECT_EQ(warned[0].message,
                      "Retrying build_sandbox_in_app in 1.00 seconds, attempt 1 due to sandbox failure: "
                      "ModalExecutorTimeoutError: While creating sandbox");
        }
    }
}

TEST_F(ModalProviderTest, OtherServiceErrorsAreNotRetried) {
    backend_->fail_next_create(std::make_exception_ptr(ModalServiceError("quota")));
    const auto app = backend_->run_app("a", true, nullptr);
    EXPECT_THROW(build_sandbox_in_app(*backend_, app, {.base = ModalImageFromId{"im-1"}, .layers = {}}, {},
                                      {.sleeper = [](auto) {}}),
                 ModalServiceError);
    EXPECT_EQ(backend_->create_attempts(), 1);
}

TEST_F(ModalProviderTest, SshServerOnlyWhenAskedWithTheGivenKey) {
    {
        auto provider = make_provider();
        const auto env = environment(provider);
        const auto sandbox = backend_->sandbox(env->sandbox_id().str());
        EXPECT_TRUE(sandbox->exec_log().empty()) << "no sshd without a key";
        EXPECT_TRUE(sandbox->files().empty());
    }
    auto provider =
        make_provider({.ssh_public_key = [] { return std::string("ssh-ed25519 AAAA task-key"); }});
    ModalEnvironmentConfig config;
    config.unencrypted_ports = std::vector<int>{CONTAINER_SSH_PORT};
    const auto env = environment(provider, config);
    const auto sandbox = backend_->sandbox(env->sandbox_id().str());
    EXPECT_EQ(sandbox->files().at("/root/.ssh/authorized_keys"), "ssh-ed25519 AAAA task-key\n");
    EXPECT_THAT(sandbox->exec_log(), Contains(ElementsAre("/usr/sbin/sshd", "-D", "-e")));
    const auto [host, port, user] = get_ssh_info_from_modal_sandbox(*sandbox);
    EXPECT_EQ(host, fmt::format("r-{}.tunnel.test", sandbox->object_id()));
    EXPECT_EQ(port, 40022);
    EXPECT_EQ(user, "root");
}

TEST_F(ModalProviderTest, TunnelTimeoutRetriesWithANewSandboxAndStopsTheOld) {
    bool is_first = true;
    backend_->on_create([&](test::FakeSandbox& sandbox) {
        if (std::exchange(is_first, false)) sandbox.fail_next_tunnels(timeout());
    });
    auto provider = make_provider({.ssh_public_key = [] { return std::string("ssh-ed25519 AAAA k"); }});
    const test::LogCapture capture;
    const auto env = environment(provider);
    const auto all = backend_->sandboxes();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0]->terminate_count(), 1) << "the sandbox whose set-up failed is stopped";
    EXPECT_EQ(env->sandbox_id().str(), all[1]->object_id());
    ASSERT_EQ(warnings(capture).size(), 1U);
    EXPECT_THAT(warnings(capture)[0].message, HasSubstr("ModalExecutorTimeoutError: While getting tunnels"));
}

TEST_F(ModalProviderTest, CreateEnvironmentStartsASandboxFromTheImage) {
    auto provider = make_provider();
    ModalEnvironmentConfig config;
    config.timeout = 30;
    config.cwd = "/code";
    config.exposed_ports = std::vector<int>{80};
    const auto env = environment(provider, config);
    const auto sandbox = backend_->sandbox(env->sandbox_id().str());
    EXPECT_EQ(sandbox->image(), (ModalImageDefinition{.base = ModalImageFromId{"im-1"}, .layers = {}}));
    EXPECT_EQ(sandbox->options().timeout, std::chrono::seconds(30));
    EXPECT_EQ(sandbox->options().workdir, "/code");
    EXPECT_EQ(sandbox->options().encrypted_ports, std::vector<int>{80});
    EXPECT_TRUE(sandbox->options().unencrypted_ports.empty());
    EXPECT_TRUE(sandbox->options().is_docker_enabled);
    EXPECT_EQ(backend_->apps().at(0).name, "app");
    EXPECT_TRUE(backend_->apps().at(0).is_detached);
    const auto descriptor = std::get<ModalEnvironmentDescriptor>(env->describe());
    EXPECT_EQ(descriptor.app_name, "app");
    EXPECT_EQ(descriptor.project_id, project_);
    EXPECT_EQ(std::get<OkStatus>(env->provider_health_check()()).message, "Modal is available");
    EXPECT_THROW(provider.create_environment(
                     LocalDockerImage{.image_id = DockerImageID("sha256:x"), .project_id = project_},
                     ModalEnvironmentConfig{}, group_, "p", std::nullopt, std::nullopt),
                 ImageConfigError);
}

TEST_F(ModalProviderTest, NotImplementedOperations) {
    auto provider = make_provider();
    const auto env = environment(provider);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"get_file_mtime", [&] { env->get_file_mtime("/a"); },
         "get_file_mtime is not implemented for ModalEnvironment"},
        {"run_process_in_background", [&] { env->run_process_in_background({"true"}); },
         "run_process_in_background is not implemented for ModalEnvironment"},
        {"run_process_to_completion", [&] { env->run_process_to_completion({"true"}); },
         "run_process_in_background is not implemented for ModalEnvironment"},
        {"exists", [&] { env->exists("/a"); }, "exists is not implemented for ModalEnvironment"},
        {"read_file", [&] { env->read_file("/a"); }, "read_file is not implemented for ModalEnvironment"},
        {"move_file", [&] { env->move_file("/a", "/b"); },
         "move_file is not implemented for ModalEnvironment"},
        {"copy_from_local", [&] { env->copy_from_local("/tmp", "/a"); },
         "copy_from_local is not implemented for ModalEnvironment"},
        {"copy_to_local", [&] { env->copy_to_local("/a", "/tmp"); },
         "copy_to_local is not implemented for ModalEnvironment"},
        {"get_repo_url", [&] { env->get_repo_url(); },
         "get_repo_url is not implemented for this environment"},
        {"get_repo_url_for_mutagen", [&] { env->get_repo_url_for_mutagen(); },
         "get_repo_url_for_mutagen is not implemented for this environment"},
        {"start_environment",
         [&] {
             provider.start_environment(ModalSandboxObjectID("sb-1"), project_, ModalEnvironmentConfig{}, "p",
                                        std::nullopt, group_, std::nullopt);
         },
         "Modal environments cannot be restarted"},
    };
    // Inside the running group, which refuses processes otherwise.
    group_.run([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto failure = test::failure_of(c.call);
            const auto* not_implemented = exception_cast<NotImplementedError>(failure);
            if (!not_implemented)
                ADD_FAILURE() << exception_type_name(failure) << ": " << exception_text(failure);
            ASSERT_NE(not_implemented, nullptr);
            EXPECT_EQ(std::string(not_implemented->what()), c.text);
        }
    });
    EXPECT_EQ(env->get_container_user(), "root");
    EXPECT_EQ(env->get_container_user_home_directory(), "/root");
    EXPECT_TRUE(provider.remove_stale_images({}, DrovanelSettings{}).empty());
}

TEST_F(ModalProviderTest, PersistTellsTheCallbackTwice) {
    auto provider = make_provider();
    const auto created = environment(provider);
    std::vector<std::pair<std::string, bool>> calls;
    ModalEnvironment env(backend_, group_,
                         {.sandbox_id = created->sandbox_id(),
                          .project_id = project_,
                          .app_name = "app",
                          .config = {},
                          .provider_health_check = nullptr,
                          .snapshot_callback = [&](const ImageTypes& image, bool is_persisted) {
                              calls.emplace_back(image_id_text(image), is_persisted);
                          }});
    env.persist(UserConfig{});
    const auto id = created->sandbox_id().str();
    EXPECT_THAT(calls, ElementsAre(std::pair{fmt::format("im-snap-{}-1", id), false},
                                   std::pair{fmt::format("im-snap-{}-1", id), true}));
}

TEST_F(ModalProviderTest, SnapshotsReachTheRecordOfTheirSandbox) {
    auto provider = make_provider();
    const auto first = environment(provider);
    const auto second = environment(provider);
    const auto image = std::get<ModalImage>(first->snapshot(UserConfig{}));
    EXPECT_EQ(image.app_name, "app");
    EXPECT_EQ(image.project_id, project_);
    second->persist(UserConfig{});
    const ModalSnapshotRecord expected = {
        {first->sandbox_id().str(), image.image_id.str()},
        {second->sandbox_id().str(), fmt::format("im-snap-{}-1", second->sandbox_id().str())},
    };
    EXPECT_EQ(provider.snapshots(), expected);
    EXPECT_EQ(ModalProvider(backend_, data_.path()).snapshots(), expected) << "a new provider reads it back";
}

TEST_F(ModalProviderTest, LivenessAndFileWrites) {
    auto provider = make_provider();
    const auto env = environment(provider);
    const auto sandbox = backend_->sandbox(env->sandbox_id().str());
    EXPECT_TRUE(env->is_alive());
    env->write_file("/code/a/b.txt", "one");
    env->write_file("/code/a/b.txt", "two", FileWriteMode::APPEND);
    EXPECT_EQ(sandbox->files().at("/code/a/b.txt"), "onetwo");
    EXPECT_TRUE(sandbox->directories().contains("/code/a"));

    sandbox->fail_poll(timeout());
    EXPECT_FALSE(env->is_alive()) << "a sandbox time-out means not alive";
    sandbox->fail_poll(nullptr);
    sandbox->set_exit_code(0);
    EXPECT_FALSE(env->is_alive());
    backend_->fail_lookup(timeout());
    EXPECT_FALSE(env->is_alive()) << "so does a time-out of the lookup";
    backend_->fail_lookup(nullptr);
    backend_->forget_sandbox(env->sandbox_id().str());
    EXPECT_FALSE(env->is_alive());
    for (const auto& call : std::vector<std::function<void()>>{[&] { env->write_file("/a", "x"); },
                                                               [&] { env->read_file("/a"); }}) {
        const auto failure = test::failure_of(call);
        const auto* invalid = exception_cast<ModalExecutionInvalidError>(failure);
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(std::string(invalid->what()),
                  fmt::format("Sandbox {} is not alive", env->sandbox_id().str()));
    }
}

TEST_F(ModalProviderTest, ServerUrlsOnlyThroughEncryptedTunnels) {
    auto provider = make_provider();
    ModalEnvironmentConfig config;
    config.server_port_by_name = {{"terminal", 80}, {"sshd", 22}, {"hidden", 9000}};
    config.exposed_ports = std::vector<int>{80};
    config.unencrypted_ports = std::vector<int>{22};
    const auto env = environment(provider, config);
    EXPECT_EQ(env->get_server_url("terminal"),
              fmt::format("https://{}-80.tunnel.test:443", env->sandbox_id().str()));
    for (const auto* name : {"sshd", "hidden", "unknown"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(env->get_server_url(name), EnvironmentFailure);
    }
    EXPECT_FALSE(ModalEnvironmentConfig{}.exposed_ports.has_value()) << "nothing is exposed by default";
}

TEST_F(ModalProviderTest, CloseStopsTheSandboxAndToleratesItsTimeout) {
    auto provider = make_provider();
    const auto env = environment(provider);
    const auto sandbox = backend_->sandbox(env->sandbox_id().str());
    env->close();
    EXPECT_EQ(sandbox->terminate_count(), 1);
    EXPECT_FALSE(env->is_alive());
    sandbox->fail_terminate(timeout());
    EXPECT_NO_THROW(env->destroy());
    backend_->forget_sandbox(env->sandbox_id().str());
    EXPECT_NO_THROW(env->close()) << "a sandbox the service forgot is already gone";
}

TEST_F(ModalProviderTest, CreateImageBuildsTheDockerfileWithAThrowAwaySandbox) {
    auto provider = make_provider();
    const test::TempDir repo;
    write_text_file(repo.path() / "env" / "Dockerfile", "FROM debian:12\nRUN echo hi\n");
    const std::map<std::string, Secret> secrets = {{"NPM_TOKEN", Secret("n")}};
    const auto image = std::get<ModalImage>(provider.create_image(
        ModalImageConfig{.dockerfile_path = "env/Dockerfile"}, project_, secrets, repo.path(), "drv-"));
    EXPECT_TRUE(image.app_name.starts_with("drv-"));
    EXPECT_EQ(image.app_name.size(), 4U + 32U);
    EXPECT_EQ(image.project_id, project_);
    const auto all = backend_->sandboxes();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(image.image_id.str(), all[0]->image_id());
    EXPECT_EQ(all[0]->terminate_count(), 1);
    EXPECT_EQ(all[0]->options().unencrypted_ports, std::vector<int>{CONTAINER_SSH_PORT});
    EXPECT_TRUE(all[0]->exec_log().empty()) << "no ssh server in the throw-away sandbox";
    const ModalImageDefinition expected{
        .base = ModalImageFromRegistry{.reference = "debian:12", .credentials = secrets},
        .layers = {ModalDockerfileLayer{
            .commands = {"RUN echo hi"}, .context_dir = repo.path(), .secrets = secrets}}};
    EXPECT_EQ(all[0]->image(), expected);
    EXPECT_EQ(backend_->apps().at(0).name, image.app_name);
    EXPECT_FALSE(backend_->apps().at(0).is_running);
    EXPECT_THROW(
        provider.create_image(LocalImageConfig{.code_directory = "/x"}, project_, {}, repo.path(), "p"),
        ImageConfigError);
}

TEST(UnbuiltModalBackendTest, ProviderReportsDownAndRefusesToCreate) {
    const test::TempDir data;
    ConcurrencyGroup group("modal");
    ModalProvider provider(std::make_shared<UnbuiltModalBackend>(), data.path());
    const auto status = provider.get_status();
    ASSERT_TRUE(std::holds_alternative<DownStatus>(status));
    EXPECT_EQ(std::get<DownStatus>(status).message, "Modal client not built");
    const ModalImage image{
        .image_id = ModalImageObjectID("im-1"), .project_id = ProjectID(), .app_name = "a"};
    for (const auto& call : std::vector<std::function<void()>>{
             [&] {
                 provider.create_environment(image, ModalEnvironmentConfig{}, group, "p", std::nullopt,
                                             std::nullopt);
             },
             [&] {
                 provider.create_image(ModalImageConfig{.dockerfile_path = "Dockerfile"}, ProjectID(), {},
                                       data.path(), "p");
             }}) {
        if (!std::filesystem::exists(data.path() / "Dockerfile"))
            write_text_file(data.path() / "Dockerfile", "FROM debian\n");
        const auto failure = test::failure_of(call);
        const auto* refused = exception_cast<ProviderError>(failure);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(std::string(refused->what()), "Modal client not built");
    }
}

TEST(LineByLineImageTest, RefusalsAndLayers) {
    const test::TempDir work;
    write_text_file(work.path() / "src" / "keep.txt", "k");
    write_text_file(work.path() / "src" / "skip.log", "s");
    write_text_file(work.path() / ".dockerignore", "*.log\n");
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> base_image;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"ARG refused", "FROM debian\nARG X=1\n", std::nullopt,
         "ARGs will not work in line-by-line dockerfile execution; use ENV instead."},
        {"USER refused", "FROM debian\nUSER app\n", std::nullopt,
         "USER will not work in line-by-line dockerfile execution."},
        {"COPY with spaces refused", "FROM debian\nCOPY my dir /x\n", std::nullopt, "COPY takes exactly"},
        {"FROM after an instruction refused", "RUN a\nFROM debian\n", "base",
         "FROM must be the first instruction"},
        {"FROM with two words refused", "FROM debian AS x\n", std::nullopt, "FROM takes exactly one image"},
        {"command before a base refused", "RUN a\n", std::nullopt, "No base image before: RUN a"},
        {"COPY before a base refused", "COPY src /x\n", std::nullopt, "No base image before: COPY src /x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            build_line_by_line_definition(c.text,
                                          {.base_image = c.base_image, .working_folder = work.path()});
            ADD_FAILURE() << "built";
        } catch (const ImageConfigError& e) {
            EXPECT_THAT(e.what(), HasSubstr(*c.error));
        }
    }

    const auto image = build_line_by_line_definition(
        "# comment\nFROM debian\n\nRUN a\nCOPY src /dst\n",
        {.tmux_mode = TmuxMode::IGNORE, .bash_mode = BashMode::REPLACE, .working_folder = work.path()});
    EXPECT_EQ(std::get<ModalImageFromRegistry>(image.base).add_python, "3.11");
    ASSERT_EQ(image.layers.size(), 5U);
    EXPECT_EQ(std::get<ModalDockerfileLayer>(image.layers[0]).commands, std::vector<std::string>{"RUN a"});
    const auto& copy = std::get<ModalLocalDirLayer>(image.layers[1]);
    EXPECT_EQ(copy.local_path, work.path() / "src");
    EXPECT_EQ(copy.remote_path, "/dst");
    EXPECT_THAT(copy.ignored, ElementsAre(std::filesystem::path("skip.log")));
    EXPECT_EQ(copy.cache_key.size(), 32U);
    std::string all_commands;
    for (const auto& layer : image.layers) {
        if (const auto* commands = std::get_if<ModalDockerfileLayer>(&layer))
            all_commands += commands->commands.at(0) + "\n";
    }
    EXPECT_THAT(all_commands, HasSubstr("openssh-server"));
    EXPECT_THAT(all_commands, HasSubstr("mkdir -p /run/sshd"));
    EXPECT_THAT(all_commands, Not(HasSubstr("PermitUserEnvironment")));
    EXPECT_THAT(all_commands, Not(HasSubstr("AcceptEnv")));
    EXPECT_THAT(all_commands, Not(HasSubstr("git clone"))) << "no unpinned plugin clone";
    EXPECT_THAT(all_commands, Not(HasSubstr(".tmux.conf")));
    EXPECT_THAT(all_commands, HasSubstr("| base64 -d > /root/.bashrc"));
}

TEST(LineByLineImageTest, CacheKeyFollowsWhatCameBeforeAndPluginsArePinned) {
    const test::TempDir work;
    write_text_file(work.path() / "src" / "a", "a");
    const auto key = [&](std::string text, std::map<std::string, Secret> secrets = {}) {
        const auto image = build_line_by_line_definition(text, {.secrets = std::move(secrets),
                                                                .is_including_ssh = false,
                                                                .tmux_mode = TmuxMode::IGNORE,
                                                                .bash_mode = BashMode::IGNORE,
                                                                .working_folder = work.path()});
        return std::get<ModalLocalDirLayer>(image.layers.back()).cache_key;
    };
    const auto plain = key("FROM debian\nCOPY src /x\n");
    EXPECT_EQ(plain, key("FROM debian\n# comment\nCOPY src /x\n"));
    EXPECT_NE(plain, key("FROM debian\nRUN a\nCOPY src /x\n"));
    EXPECT_NE(plain, key("FROM ubuntu\nCOPY src /x\n"));
    EXPECT_NE(plain, key("FROM debian\nCOPY src /x\n", {{"A", Secret("1")}}));

    EXPECT_THROW(
        build_line_by_line_definition(
            "FROM debian\n", {.tmux_plugin = PinnedGitSource{.url = "https://git.test/p", .commit = "main"},
                              .working_folder = work.path()}),
        ValueError);
    const auto commit = std::string(40, 'a');
    const auto pinned = build_line_by_line_definition(
        "FROM debian\n", {.is_including_ssh = false,
                          .tmux_plugin = PinnedGitSource{.url = "https://git.test/p", .commit = commit},
                          .working_folder = work.path()});
    EXPECT_THAT(std::get<ModalDockerfileLayer>(pinned.layers.at(0)).commands.at(0),
                HasSubstr("checkout --detach " + commit));
}

}  // namespace
}  // namespace drovanel

namespace drovanel {
namespace {

TEST_F(ModalProviderTest, FailuresWhileTheProviderIsDownSayWhy) {
    auto provider = make_provider();
    const auto created = environment(provider);
    backend_->forget_sandbox(created->sandbox_id().str());
    ModalEnvironment env(backend_, group_,
                         {.sandbox_id = created->sandbox_id(),
                          .project_id = project_,
                          .app_name = "app",
                          .config = {},
                          .provider_health_check =
                              [] {
                                  DownStatus down;
                                  down.message = "Modal client not built";
                                  return ProviderStatusTypes(down);
                              },
                          .snapshot_callback = nullptr});
    const auto failure = test::failure_of([&] { env.write_file("/a", "x"); });
    const auto* is_down = exception_cast<ProviderIsDownError>(failure);
    ASSERT_NE(is_down, nullptr);
    EXPECT_EQ(std::string(is_down->what()), "Provider is unavailable: Modal client not built");
    EXPECT_NE(exception_cast<ModalExecutionInvalidError>(is_down->cause()), nullptr);
    EXPECT_NE(exception_cast<ProviderIsDownError>(test::failure_of([&] { env.snapshot(UserConfig{}); })),
              nullptr);
    EXPECT_NE(exception_cast<NotImplementedError>(test::failure_of([&] { env.get_file_mtime("/a"); })),
              nullptr)
        << "operations outside the guard keep their own failure";
}

}  // namespace
}  // namespace drovanel
