#include "cli/maint/release/release_command_line.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/maint/release/local_testing_volume.hpp"
#include "cli/maint/release/manual_precommit.hpp"
#include "cli/maint/release/release_commands.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"

namespace drovanel::maint {
namespace {

void add_release_options(CLI::App& command, ReleaseOptions& options) {
    command.add_flag("-n,--dry-run,!--no-dry-run", options.is_dry_run,
                     "Change nothing on origin (default: off)");
    command.add_flag("--bypass-checks,!--no-bypass-checks", options.is_bypassing_checks,
                     "Skip the branch and clean-tree checks (default: off)");
    command.add_option("--dist-dir", options.dist_dir, "The folder of the built packages")
        ->capture_default_str();
}

}  // namespace

int run_release_command_line(int argc, char** argv) {
    CLI::App app("Cut, promote and publish Drovanel releases.", "drovanel_release");
    // Each command's body, run once the line is parsed.
    std::vector<std::pair<CLI::App*, std::function<int(const ReleaseContext&)>>> table;
    const auto add = [&](const std::string& name, const std::string& help,
                         std::function<int(const ReleaseContext&)> body) {
        CLI::App* command = app.add_subcommand(name, help);
        table.emplace_back(command, std::move(body));
        return command;
    };

    bool is_bump_bypassing_checks = false;
    add("bump-version", "Bump the major, minor or patch version on a new branch and push it",
        [&](const ReleaseContext& c) { return bump_version(c, is_bump_bypassing_checks); })
        ->add_flag("--bypass-checks,!--no-bypass-checks", is_bump_bypassing_checks,
                   "Skip the branch and clean-tree checks (default: off)");
    // The four commands that share the release options, each with options of its own.
    struct ReleaseRow {
        const char* name;
        const char* help;
        int (*body)(const ReleaseContext&, const ReleaseOptions&);
    };
    static constexpr std::array<ReleaseRow, 4> kReleaseRows{{
        {"cut-release", "From main: a release branch with the first release candidate", &cut_release},
        {"fixup-release", "On a release branch: the next release candidate", &fixup_release},
        {"promote", "On the release branch: the final version", &promote},
        {"publish", "Build the packages and upload the macOS disk image", &publish},
    }};
    std::array<ReleaseOptions, kReleaseRows.size()> release_options;
    for (size_t i = 0; i < kReleaseRows.size(); ++i) {
        const ReleaseRow& row = kReleaseRows[i];
        ReleaseOptions& options = release_options[i];
        add_release_options(*add(row.name, row.help,
                                 [&row, &options](const ReleaseContext& c) { return row.body(c, options); }),
                            options);
    }
    add("create-publication-artifacts", "Build the platform's packages (just refresh pkg)",
        [](const ReleaseContext& c) { return create_publication_artifacts(c); });
    add("generate-autoupdate-manifest-macos", "Write latest-mac.yml beside the .zip package",
        [](const ReleaseContext& c) { return generate_autoupdate_manifest_macos(c); });
    add("generate-autoupdate-manifest-linux", "Write latest-linux.yml beside the .AppImage package",
        [](const ReleaseContext& c) { return generate_autoupdate_manifest_linux(c); });
    std::string environment;
    add("setup-build-vars", "Print the frontend's build variables for a shell to evaluate",
        [&](const ReleaseContext& c) { return setup_build_vars(c, environment); })
        ->add_option("ENVIRONMENT", environment, "dev, testing or production")
        ->required();
    add("version", "Print the version and the git SHA",
        [](const ReleaseContext& c) { return print_version(c); });
    add("create-version-file", "Write resources/_version",
        [](const ReleaseContext& c) { return create_version_file(c); });
    bool is_reverse = false;
    add("sync-frontend-version", "Set the frontend's package version to the product's",
        [&](const ReleaseContext& c) { return sync_frontend_version(c, is_reverse); })
        ->add_flag("-r,--reverse,!--no-reverse", is_reverse, "Reset it to 0.0.0 instead (default: off)");
    add("manual-precommit", "Run the commit hooks over the modified files and the branch",
        [](const ReleaseContext& c) { return manual_precommit(c); });
    std::string volume;
    add("rebuild_container_for_local_testing", "Refresh a control-plane volume from the working tree",
        [&](const ReleaseContext& c) { return rebuild_container_for_local_testing(c, volume); })
        ->add_option("CONTROL_PLANE_VOLUME_NAME", volume, "The Docker volume to refresh")
        ->required();
    add("update-public-repo", "Retired", [](const ReleaseContext&) { return update_public_repo(); });

    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    for (const auto& [command, body] : table) {
        if (!command->parsed()) continue;
        try {
            int status = 0;
            ConcurrencyGroup group("drovanel_release");
            group.run([&](ConcurrencyGroup& commands) { status = body(ReleaseContext{.group = commands}); });
            return status;
        } catch (const ExpectedError& e) {
            // A refusal of the maintainer's input: its text is the whole story.
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        } catch (const ValueError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        } catch (const std::exception&) {
            std::fprintf(stderr, "%s\n", format_exception(std::current_exception()).c_str());
            return 1;
        }
    }
    std::fputs(app.help().c_str(), stdout);
    return 0;
}

}  // namespace drovanel::maint
