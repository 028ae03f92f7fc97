#include "cli/maint/dev/dev_command_line.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/maint/changelog/changelog_commands.hpp"
#include "cli/maint/images/control_plane_build.hpp"
#include "cli/maint/images/image_publishing.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/errors/errors.hpp"
#include "core/git/local_git_repo.hpp"

namespace drovanel::maint {

int run_dev_command_line(int argc, char** argv) {
    CLI::App app("A set of tools for developing Drovanel itself.", "drovanel_dev");
    BuildControlPlaneOptions publish;
    CLI::App* build = app.add_subcommand("build-control-plane", "Build/publish/upload the control plane");
    build->add_flag("--use-depot,!--no-use-depot", publish.use_depot,
                    "Build with Depot instead of docker buildx (default: on)");
    build->add_flag("--debug,!--no-debug", publish.debug,
                    "Build a dirty working tree, tagged with \"-dirty\" (default: off)");
    build->add_flag("--update-pinned-version,!--no-update-pinned-version", publish.update_pinned_version,
                    "Pin the published version in the program's resources (default: on)");
    BuildLocallyOptions local;
    CLI::App* build_locally =
        app.add_subcommand("build-control-plane-locally", "Build the control plane without publishing it");
    build_locally->add_flag("--use-depot,!--no-use-depot", local.use_depot,
                            "Build with Depot instead of docker buildx (default: off)");
    CLI::App* publish_all = app.add_subcommand(
        "publish-control-plane-and-default-dev-container-to-s3",
        "Publish control plane and default dev container to S3 for both arm64 and amd64 platforms.");
    CLI::App* fetch = app.add_subcommand("fetch-docker-data",
                                         "Ensure that we have all of the docker data we need and then save "
                                         "it out for more convenient use in modal.");
    CLI::App* load =
        app.add_subcommand("load-docker-data", "Ensure that we have all of the docker data we need.");
    GenerateChangelogOptions changelog{.notion_database_id = default_notion_database_id()};
    CLI::App* generate =
        app.add_subcommand("generate-changelog", "Generate enriched changelog data between two version tags");
    generate->add_option("FROM_VERSION", changelog.from_version, "The version the changes follow")
        ->required();
    generate->add_option("TO_VERSION", changelog.to_version,
                         "The version the changes lead to (default: HEAD)");
    generate->add_option("-o,--output", changelog.output, "The file to write (default: standard output)");
    generate->add_option("-f,--format", changelog.format, "jsonl (default) or markdown");
    generate->add_option("-t,--template", changelog.template_path, "The Markdown template");
    generate->add_option("-n,--notion-database-id", changelog.notion_database_id,
                         "The Notion database of the changelog pages (empty: no page)");
    std::string most_recent_database = default_notion_database_id();
    CLI::App* most_recent =
        app.add_subcommand("generate-most-recent-changelog",
                           "Generate changelog for the most recent version if it doesn't exist in Notion");
    most_recent->add_option("-n,--notion-database-id", most_recent_database,
                            "The Notion database of the changelog pages");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (app.get_subcommands().empty()) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    }
    try {
        if (generate->parsed()) {
            const GitLabClient gitlab = GitLabClient::from_environment();
            return generate_changelog(gitlab, LocalGitRepo::build_from_cwd(), changelog);
        }
        if (most_recent->parsed()) {
            const GitLabClient gitlab = GitLabClient::from_environment();
            return generate_most_recent_changelog(gitlab, LocalGitRepo::build_from_cwd(),
                                                  most_recent_database);
        }
        ConcurrencyGroup group("drovanel_dev");
        group.run([&](ConcurrencyGroup& commands) {
            if (build->parsed()) build_and_publish_control_plane(commands, publish);
            if (build_locally->parsed()) build_control_plane_locally(commands, local);
            if (publish_all->parsed()) publish_control_plane_and_default_dev_container_to_s3(commands);
            if (fetch->parsed()) fetch_docker_data(commands);
            if (load->parsed()) load_docker_data(commands);
        });
        return 0;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", format_exception(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace drovanel::maint
