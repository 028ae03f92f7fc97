// Task image builds on the real engine (through the buildx stand-in, and on Docker's classic builder
// where buildx is missing), and the host-side hooks.

#include <csignal>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "core/concurrency/concurrency_errors.hpp"
#include "core/errors/platform_errors.hpp"
#include "core/ids/object_ids.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/secrets/secret.hpp"
#include "core/serialization/json5.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment_errors.hpp"
#include "providers/common/host_ssh.hpp"
#include "providers/docker/image_build.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

using ::testing::HasSubstr;

class RecordingContext : public TaskSpecificContext {
  public:
    void emit_warning(const std::string& message) override { warnings.push_back(message); }
    std::vector<std::string> warnings;
};

// A repository folder with a cached repository tarball beside it.
class Repository {
  public:
    Repository() {
        test::write_text(root() / "README.md", "hello\n");
        std::filesystem::create_directories(tarball_folder());
        run_blocking({"tar", "-cf", (tarball_folder() / "repo.tar").string(), "-C", root().string(), "."});
    }
    std::filesystem::path root() const { return folder_.path() / "repo"; }
    std::filesystem::path tarball_folder() const { return folder_.path() / "cached"; }
    // Writes a file of the repository (after the tarball was made: the build reads it from here).
    void write(const std::string& relative, const std::string& text) const {
        test::write_text(root() / relative, text);
    }

  private:
    test::TempDir folder_;
};

std::string docker_output(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"docker"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output = run_blocking(command).stdout;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

bool image_exists(const std::string& reference) {
    return run_blocking({"docker", "image", "inspect", reference}, {.is_checked = false}).returncode == 0;
}

// A file of the image, read in a throw-away container.
std::string file_in_image(const std::string& image, const std::string& path) {
    return docker_output({"run", "--rm", image, "cat", path});
}

struct BuildRow {
    std::string name;
    // Relative path and text of the definition; empty: the repository has none.
    std::string definition_path;
    std::string definition;
    // Files of the repository besides the definition.
    std::vector<std::pair<std::string, std::string>> files;
    bool has_user_image;
    std::size_t warnings;
    std::string container_user;
    // A file the user's stage leaves in the image, and its text.
    std::optional<std::pair<std::string, std::string>> marker;
};

class ImageBuildTest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::prepare_task_image_suite(); }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) test::use_test_control_plane();
    }

    void TearDown() override {
        for (const auto& tag : tags_) {
            run_blocking({"docker", "image", "rm", "-f", tag, tag + std::string(kUserImageSuffix)},
                         {.is_checked = false});
        }
    }

    std::string new_tag() {
        tags_.push_back(test::unique_docker_name("drovanel-build-test") + ":" + "t");
        return tags_.back();
    }

    LocalDockerImage build(const Repository& repo, const std::filesystem::path& definition,
                           const std::string& tag, RecordingContext& context) {
        ConcurrencyGroup group("build");
        return group.run([&](ConcurrencyGroup& g) {
            return build_local_devcontainer_image({.devcontainer_json_path = definition.string()},
                                                  repo.tarball_folder(), project_id_, tag, g,
                                                  {.task_specific_context = &context});
        });
    }

    // Builds each row's repository and checks the image and the warnings.
    void check_builds(const std::vector<BuildRow>& rows);

    ProjectID project_id_;

  private:
    std::vector<std::string> tags_;
};

constexpr std::string_view kUserStageWarning =
    "Failed to build devcontainer image from Dockerfile, falling back to default devcontainer image. Check "
    "the logs tab for additional details.";
constexpr std::string_view kWrapperWarning =
    "Failed to build Telvo's wrapper around your devcontainer image, falling back to default devcontainer "
    "image. Check the logs tab for additional details.";

void ImageBuildTest::check_builds(const std::vector<BuildRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Repository repo;
        for (const auto& [path, text] : row.files) repo.write(path, text);
        std::filesystem::path definition = get_default_devcontainer_json_path();
        if (!row.definition_path.empty()) {
            repo.write(row.definition_path, row.definition);
            definition = repo.root() / row.definition_path;
        }
        // The Dockerfile outside the repository exists, so only the confinement refuses it.
        test::write_text(repo.root().parent_path() / "Dockerfile", "FROM " + test::test_base_image() + "\n");

        RecordingContext context;
        const std::string tag = new_tag();
        const LocalDockerImage image = build(repo, definition, tag, context);

        EXPECT_EQ(image.image_id.str(), docker_output({"inspect", "-f", "{{.Id}}", tag}));
        EXPECT_EQ(image.project_id, project_id_);
        EXPECT_EQ(image_exists(tag + std::string(kUserImageSuffix)), row.has_user_image);
        EXPECT_EQ(context.warnings.size(), row.warnings);
        if (row.warnings > 0) {
            EXPECT_EQ(context.warnings.front(), kUserStageWarning);
        }
        EXPECT_EQ(docker_output({"run", "--rm", tag, "sh", "-c",
                                 "cat /telvo_addons/container_user.txt; echo; cat /code/README.md"}),
                  row.container_user + "\nhello");
        if (row.container_user != "root") {
            // The container user keeps its state and the readiness marker in /telvo_addons, and
            // cannot touch what root runs from there.
            EXPECT_EQ(
                docker_output({"run", "--rm", "-u", row.container_user, tag, "sh", "-c",
                               "touch /telvo_addons/.tools_ready && mkdir -p /telvo_addons/state && "
                               "rm /telvo_addons/.tools_ready && "
                               "! mv /telvo_addons/telvo_post_container_build.sh /telvo_addons/x 2>/dev/null "
                               "&& echo writable"}),
                "writable");
        }
        if (row.marker) {
            EXPECT_EQ(file_in_image(tag, row.marker->first), row.marker->second);
        }
    }
}

// One real build per road: what the image holds. The decisions of every definition are in the
// recorded table below.
TEST_F(ImageBuildTest, TakesTheRoadTheDefinitionAsksFor) {
    const std::string base = test::test_base_image();
    const std::vector<BuildRow> rows = {
        {"no definition: the default image", "", "", {}, false, 0, "root", std::nullopt},
        {"Dockerfile in the definition's folder",
         ".devcontainer/devcontainer.json",
         R"({build: {dockerfile: "Dockerfile"}, containerUser: "drovanel"})",
         {{".devcontainer/Dockerfile", "FROM " + base + "\nCOPY marker.txt /marker.txt\n"},
          {".devcontainer/marker.txt", "from .devcontainer\n"}},
         true,
         0,
         "drovanel",
         std::pair<std::string, std::string>{"/marker.txt", "from .devcontainer"}},
        {"image only",
         ".devcontainer/devcontainer.json",
         R"({"image": ")" + base + R"("})",
         {},
         false,
         0,
         "root",
         std::nullopt},
    };
    check_builds(rows);
}

TEST_F(ImageBuildTest, FallsBackToTheDefaultImageWhenTheUsersStageFails) {
    const std::vector<BuildRow> rows = {
        {"containerUser kept across a fallback",
         ".devcontainer/devcontainer.json",
         R"({containerUser: "drovanel", build: {dockerfile: "Dockerfile"}})",
         {{".devcontainer/Dockerfile", "FROM " + test::test_base_image() + "\nRUN exit 3\n"}},
         false,
         1,
         "drovanel",
         std::nullopt},
    };
    check_builds(rows);
}

// ---- The decisions of every definition, with `docker buildx build` recorded instead of run ----

// A `docker` first on PATH that records each `buildx build` (its arguments separated by tabs, one
// build per line) and answers for it: a Dockerfile holding "RUN exit" fails as Docker's builder
// would, and so does a build on an image whose Dockerfile says "# the wrapper fails"; anything else
// "builds" at once, and `docker inspect` of a recorded tag gives a made-up id. Every other command
// goes to the real client.
class RecordingDocker {
  public:
    RecordingDocker() {
        const std::string real = run_blocking({"sh", "-c", "command -v docker"}).stdout;
        const auto script = folder_.path() / "docker";
        test::write_text(script,
                         fmt::format(R"script(#!/bin/bash
log={log}; built={built}; doomed={doomed}
if [ "$1 $2" = "buildx build" ]; then
  (IFS=$'\t'; printf '%s\n' "$*") >>"$log"
  while [ $# -gt 0 ]; do
    case $1 in
      -f) dockerfile=$2; shift ;;
      -t) tag=$2; shift ;;
      --build-arg) case $2 in BASE_IMAGE=*) base=${{2#BASE_IMAGE=}} ;; esac; shift ;;
    esac
    shift
  done
  if grep -q '^RUN exit' "$dockerfile" || grep -qxF -- "$base" "$doomed"; then
    echo "ERROR: failed to solve: process \"/bin/sh -c exit 3\" did not complete successfully" >&2
    exit 1
  fi
  if grep -q '^# the wrapper fails' "$dockerfile"; then printf '%s\n' "$tag" >>"$doomed"; fi
  printf '%s\n' "$tag" >>"$built"
  exit 0
fi
if [ "$1 $2 $3" = "inspect -f {{{{.Id}}}}" ] && grep -qxF -- "$4" "$built"; then
  echo "sha256:$(printf '%s' "$4" | sha256sum | cut -c1-64)"
  exit 0
fi
exec {real} "$@"
)script",
                                     fmt::arg("log", shell_quote(log_path().string())),
                                     fmt::arg("built", shell_quote((folder_.path() / "built").string())),
                                     fmt::arg("doomed", shell_quote((folder_.path() / "doomed").string())),
                                     fmt::arg("real", shell_quote(strip_whitespace(real)))));
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        test::write_text(log_path(), "");
        test::write_text(folder_.path() / "built", "");
        test::write_text(folder_.path() / "doomed", "");
        path_.emplace(std::initializer_list<std::pair<std::string, std::string>>{
            {"PATH", folder_.path().string() + ":" + ::getenv("PATH")}});
    }

    // Each recorded build's arguments.
    std::vector<std::vector<std::string>> builds() const {
        std::vector<std::vector<std::string>> result;
        for (std::string line : test::read_lines(log_path())) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            result.push_back(split(line, '\t'));
        }
        return result;
    }

  private:
    std::filesystem::path log_path() const { return folder_.path() / "builds.log"; }
    static std::vector<std::string> split(const std::string& text, char separator) {
        std::vector<std::string> parts;
        std::size_t begin = 0;
        for (std::size_t end; (end = text.find(separator, begin)) != std::string::npos; begin = end + 1)
            parts.push_back(text.substr(begin, end - begin));
        parts.push_back(text.substr(begin));
        return parts;
    }

    test::TempDir folder_;
    std::optional<test::ScopedEnvironment> path_;
};

// A recorded build in a few words: "user <Dockerfile> in <build folder>" (paths relative to the
// repository) or "wrapper FROM <base>[ as <container user>]".
std::string describe_build(const std::vector<std::string>& arguments,
                           const std::filesystem::path& repository) {
    std::string dockerfile;
    std::string base;
    std::string user;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-f") dockerfile = arguments[i + 1];
        if (arguments[i] == "--build-arg" && arguments[i + 1].starts_with("BASE_IMAGE="))
            base = arguments[i + 1].substr(std::string_view("BASE_IMAGE=").size());
        if (arguments[i] == "--build-arg" && arguments[i + 1].starts_with("CONTAINER_USER="))
            user = arguments[i + 1].substr(std::string_view("CONTAINER_USER=").size());
    }
    if (dockerfile == get_wrapper_dockerfile_path().string())
        return "wrapper FROM " + base + (user.empty() ? "" : " as " + user);
    const auto relative = [&](const std::string& path) {
        std::string relative = std::filesystem::path(path).lexically_relative(repository).string();
        if (relative.size() > 1 && relative.back() == '/') relative.pop_back();
        return relative;
    };
    return "user " + relative(dockerfile) + " in " + relative(arguments.back());
}

TEST_F(ImageBuildTest, EveryDefinitionTakesItsRoadWithItsFallbacks) {
    // In the expected builds, {default} stands for the default image and {user} for the user stage's
    // tag.
    struct Row {
        std::string name;
        std::string definition;  // empty: the repository has none
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> builds;
        std::vector<std::string_view> warnings;
    };
    const std::string base = test::test_base_image();
    const std::string broken = "FROM " + base + "\nRUN exit 3\n";
    const std::vector<Row> rows = {
        {"no definition: the default image", "", {}, {"wrapper FROM {default}"}, {}},
        {"Dockerfile in the definition's folder",
         R"({build: {dockerfile: "Dockerfile"}, containerUser: "drovanel"})",
         {{".devcontainer/Dockerfile", "FROM " + base + "\n"}},
         {"user .devcontainer/Dockerfile in .devcontainer", "wrapper FROM {user} as drovanel"},
         {}},
        {"image only", R"({"image": ")" + base + R"("})", {}, {"wrapper FROM " + base}, {}},
        {"context \"..\" builds in the repository root",
         R"({build: {dockerfile: "Dockerfile", context: ".."}})",
         {{".devcontainer/Dockerfile", "FROM " + base + "\n"}},
         {"user .devcontainer/Dockerfile in .", "wrapper FROM {user}"},
         {}},
        {"containerUser kept across a fallback",
         R"({containerUser: "drovanel", build: {dockerfile: "Dockerfile"}})",
         {{".devcontainer/Dockerfile", "FROM " + base + "\nRUN exit 3\n"}},
         {"user .devcontainer/Dockerfile in .devcontainer", "wrapper FROM {default} as drovanel"},
         {kUserStageWarning}},
        {"context outside the repository falls back before any build",
         R"({build: {dockerfile: "Dockerfile", context: "../.."}})",
         {{".devcontainer/Dockerfile", "FROM " + base + "\n"}},
         {"wrapper FROM {default}"},
         {kUserStageWarning}},
        {"Dockerfile outside the repository falls back before any build",
         R"({build: {dockerfile: "../../Dockerfile"}})",
         {},
         {"wrapper FROM {default}"},
         {kUserStageWarning}},
        {"both a Dockerfile and an image fall back",
         R"({image: ")" + base + R"(", build: {dockerfile: "Dockerfile"}})",
         {{".devcontainer/Dockerfile", "FROM " + base + "\n"}},
         {"wrapper FROM {default}"},
         {kUserStageWarning}},
        {"a failing hook falls back",
         R"({image: ")" + base + R"(", initializeCommand: "sh -c 'exit 1'"})",
         {},
         {"wrapper FROM {default}"},
         {kUserStageWarning}},
        {"a wrapper failing on the user's image is built again on the default one",
         R"({build: {dockerfile: "Dockerfile"}})",
         {{".devcontainer/Dockerfile", "FROM " + base + "\n# the wrapper fails\n"}},
         {"user .devcontainer/Dockerfile in .devcontainer", "wrapper FROM {user}", "wrapper FROM {default}"},
         {kWrapperWarning}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Repository repo;
        for (const auto& [path, text] : row.files) repo.write(path, text);
        std::filesystem::path definition = get_default_devcontainer_json_path();
        if (!row.definition.empty()) {
            definition = repo.root() / ".devcontainer/devcontainer.json";
            repo.write(".devcontainer/devcontainer.json", row.definition);
        }
        test::write_text(repo.root().parent_path() / "Dockerfile", "FROM " + base + "\n");

        RecordingDocker docker;
        RecordingContext context;
        const std::string tag = new_tag();
        const LocalDockerImage image = build(repo, definition, tag, context);

        std::vector<std::string> described;
        for (const auto& arguments : docker.builds())
            described.push_back(describe_build(arguments, repo.root()));
        std::vector<std::string> expected;
        for (std::string build : row.builds) {
            if (const auto at = build.find("{default}"); at != std::string::npos)
                build.replace(at, 9, get_default_devcontainer_image_reference());
            if (const auto at = build.find("{user}"); at != std::string::npos)
                build.replace(at, 6, tag + std::string(kUserImageSuffix));
            expected.push_back(build);
        }
        EXPECT_EQ(described, expected);
        EXPECT_THAT(context.warnings, ::testing::ElementsAreArray(row.warnings));
        EXPECT_EQ(image.image_id.str(), docker_output({"inspect", "-f", "{{.Id}}", tag}));
    }
}

TEST_F(ImageBuildTest, TheImageTrustsTheTaskKeyButNeverHoldsItsPrivateHalf) {
    Repository repo;
    RecordingContext context;
    const std::string tag = new_tag();
    build(repo, get_default_devcontainer_json_path(), tag, context);

    const auto keypair = ensure_local_drovanel_ssh_configured(get_drovanel_folder());
    EXPECT_EQ(file_in_image(tag, "/sshd_config/authorized_keys") + "\n",
              test::read_file(keypair / "id_rsa.pub"));
    const auto public_folder = ensure_task_container_public_key_folder(get_drovanel_folder());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(public_folder))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::ElementsAre("id_rsa.pub"));
    // No file of the image holds the private key's text.
    const std::string private_key = test::read_file(keypair / "id_rsa");
    const std::string key_line = private_key.substr(private_key.find('\n') + 1, 64);
    const auto found = run_blocking({"docker", "run", "--rm", tag, "grep", "-rlF", key_line, "/telvo_addons",
                                     "/sshd_config", "/code", "/tmp", "/root", "/home"},
                                    {.is_checked = false});
    EXPECT_EQ(found.returncode, 1) << found.stdout << found.stderr;
}

TEST_F(ImageBuildTest, AWrapperThatFailsOnTheDefaultImageTooFailsTheBuildAfterOneWarning) {
    Repository repo;
    repo.write(".devcontainer/devcontainer.json", R"({"image": "drovanel-no-such-image:1"})");
    RecordingContext context;
    const std::string tag = new_tag();
    test::ScopedEnvironment missing_default({{"DEFAULT_DEVCONTAINER_IMAGE", "drovanel-no-such-default:1"}});
    try {
        build(repo, repo.root() / ".devcontainer/devcontainer.json", tag, context);
        ADD_FAILURE() << "built";
    } catch (const ConcurrencyExceptionGroup& group) {
        ASSERT_TRUE(group.only_exception_is_instance_of<ImageConfigError>()) << group.what();
        const std::string text = exception_text(group.exceptions().front());
        EXPECT_THAT(text,
                    HasSubstr("Docker build failed - is your Docker up-to-date? Exit code 1: docker buildx"));
        EXPECT_THAT(text, HasSubstr("BASE_IMAGE=drovanel-no-such-default:1"));
        EXPECT_THAT(text, HasSubstr("ERROR: failed to solve"));
    }
    EXPECT_THAT(context.warnings, ::testing::ElementsAre(kWrapperWarning));
    EXPECT_FALSE(image_exists(tag));
}

TEST_F(ImageBuildTest, AFailedBuildSaysWhetherTheDockerfileOrDockerFailed) {
    Repository repo;
    repo.write("Dockerfile", "FROM " + test::test_base_image() + "\nRUN exit 3\n");
    // A Docker without buildx (the secrets reach the build's environment, so the client looks for
    // its plug-ins in a folder that has none) builds on the classic builder.
    const SecretsByName without_buildx{{"DOCKER_CONFIG", Secret("/nonexistent")}};
    SecretsByName without_engine = without_buildx;
    without_engine.insert_or_assign("DOCKER_HOST", Secret("unix:///nonexistent/docker.sock"));
    struct Case {
        std::string name;
        SecretsByName secrets;
        bool is_dockerfile_at_fault;
    };
    const std::vector<Case> cases = {
        {"buildx: a failing step", {}, true},
        {"classic builder: a failing step", without_buildx, true},
        {"classic builder: no engine answers", without_engine, false},
    };
    ConcurrencyGroup group("build");
    group.run([&](ConcurrencyGroup& g) {
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            try {
                build_docker_image(repo.root() / "Dockerfile", project_id_, g,
                                   {.tag = new_tag(), .secrets = row.secrets});
                ADD_FAILURE() << "built";
            } catch (const ImageConfigError&) {
                EXPECT_TRUE(row.is_dockerfile_at_fault);
            } catch (const ProviderError&) {
                EXPECT_FALSE(row.is_dockerfile_at_fault);
            }
        }
        EXPECT_THROW(build_docker_image(repo.root() / "Missing", project_id_, g), FileNotFoundError);
    });
}

// Without buildx the wrapper still gets its named contexts (the repository and the task key), and
// what the classic build made for them is gone afterwards.
TEST_F(ImageBuildTest, TheWrapperBuildsOnTheClassicBuilderWithItsNamedContexts) {
    Repository repo;
    const auto context_images = [] { return docker_output({"image", "ls", "-q", "drovanel-build-context"}); };
    ConcurrencyGroup group("build");
    const std::string tag = new_tag();
    group.run([&](ConcurrencyGroup& g) {
        build_docker_image(get_wrapper_dockerfile_path(), project_id_, g,
                           {.cached_repo_tarball_parent_directory = repo.tarball_folder(),
                            .tag = tag,
                            .secrets = {{"DOCKER_CONFIG", Secret("/nonexistent")}},
                            .base_image_tag = test::test_base_image(),
                            .container_user = "drovanel"});
    });
    const auto key = ensure_task_container_public_key_folder(get_drovanel_folder()) / "id_rsa.pub";
    EXPECT_EQ(docker_output({"run", "--rm", tag, "sh", "-c",
                             "cat /code/README.md /telvo_addons/container_user.txt; echo; "
                             "cat /sshd_config/authorized_keys"}),
              "hello\ndrovanel\n" + strip_whitespace(test::read_file(key)));
    EXPECT_EQ(context_images(), "");
}

// ---- Hooks: host processes, no engine needed ----

class InitializeCommandTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    // Throws what the hooks throw, not the test's own group around it.
    void run(const std::string& hooks) {
        ConcurrencyGroup group("hooks");
        try {
            group.run(
                [&](ConcurrencyGroup& g) { run_initialize_command(json5::parse(hooks), definition_, g); });
        } catch (const ConcurrencyExceptionGroup& failure) {
            if (failure.exceptions().size() == 1) std::rethrow_exception(failure.exceptions().front());
            throw;
        }
    }

    test::TempDir repo_;
    std::filesystem::path definition_ = repo_.path() / ".devcontainer" / "devcontainer.json";
};

TEST_F(InitializeCommandTest, HooksRunAtOnceInTheRepositoryRoot) {
    // Each waits for the other to have started: run one after the other, they would never end.
    run(R"({
        first: "sh -c 'touch first.started; while [ ! -e second.started ]; do sleep 0.05; done; pwd > first.pwd'",
        second: ["sh", "-c", "touch second.started; while [ ! -e first.started ]; do sleep 0.05; done; pwd > second.pwd"],
    })");
    const std::string root = std::filesystem::canonical(repo_.path()).string() + "\n";
    EXPECT_EQ(test::read_file(repo_.path() / "first.pwd"), root);
    EXPECT_EQ(test::read_file(repo_.path() / "second.pwd"), root);
}

TEST_F(InitializeCommandTest, AHookWrittenAsOneLineRunsThroughTheShell) {
    run(R"({line: "mkdir -p sub && cd sub && echo $((1 + 2)) > ran.txt"})");
    EXPECT_EQ(test::read_file(repo_.path() / "sub" / "ran.txt"), "3\n");
}

TEST_F(InitializeCommandTest, ASlowHookIsKilledAtTheGroupsTimeOut) {
    // Were it not killed, the test would wait out its own time limit.
    try {
        run(R"({quick: "true", slow: "sleep 600"})");
        ADD_FAILURE() << "the slow hook finished";
    } catch (const StrandTimedOutError& timed_out) {
        EXPECT_THAT(
            timed_out.what(),
            HasSubstr("Process ['/bin/sh', '-c', 'sleep 600'] did not terminate in time and was killed"));
    }
}

TEST_F(InitializeCommandTest, AFailingHookNamesItsExitCodeAndOutput) {
    try {
        run(R"({ok: "true", failing: ["sh", "-c", "echo out; echo err >&2; exit 7"]})");
        ADD_FAILURE() << "no failure";
    } catch (const ImageConfigError& error) {
        EXPECT_THAT(error.what(), HasSubstr("running `initializeCommand` hooks failed? Path "));
        EXPECT_THAT(error.what(), HasSubstr(", Exit code 7: "));
        EXPECT_THAT(error.what(), HasSubstr("\nstdout=\nout\n\nstderr=\nerr\n"));
    }
}

TEST_F(InitializeCommandTest, AHookSeesNoneOfTheServersSecrets) {
    test::ScopedEnvironment secrets({{"ANTHROPIC_API_KEY", "sk-ant-api03-secret"},
                                     {"OPENAI_API_KEY", "sk-openai-secret"},
                                     {"GITLAB_TOKEN_FOR_USER_REPOS", "glpat-secret"},
                                     {"SESSION_TOKEN", "session-secret"},
                                     {"DATABASE_URL", "postgresql://u:pw-secret@127.0.0.1/db"},
                                     {"DROVANEL_HOOK_TEST_PLAIN", "visible"}});
    run(R"({dump: "sh -c 'env > env.txt'"})");
    const std::string seen = test::read_file(repo_.path() / "env.txt");
    EXPECT_THAT(seen, HasSubstr("DROVANEL_HOOK_TEST_PLAIN=visible"));
    EXPECT_THAT(seen, HasSubstr("PATH="));
    EXPECT_THAT(seen, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace drovanel
