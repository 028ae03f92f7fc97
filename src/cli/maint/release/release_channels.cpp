#include "cli/maint/release/release_channels.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/maint/images/object_storage.hpp"
#include "core/processes/local_command.hpp"
#include "core/utils/process_env.hpp"

namespace drovanel::maint {
namespace {

std::string environment_or(std::string_view name, std::string_view fallback) {
    const char* value = std::getenv(std::string(name).c_str());
    return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string_view extension_text(FileExtension extension) {
    switch (extension) {
        case FileExtension::TARGZ:
            return ".tar.gz";
        case FileExtension::DMG:
            return ".dmg";
    }
    return "";
}

std::string bucket_name(ChannelBucket bucket) {
    if (bucket == ChannelBucket::RELEASES)
        return environment_or(kReleasesBucketVariable, kDefaultReleasesBucket);
    return environment_or(kChannelsBucketVariable, image_bucket());
}

std::string ReleaseChannel::destination_prefix(std::string_view version) const {
    return fmt::format("s3://{}/{}{}", bucket_name(bucket), key, is_versioned ? version : "");
}

const ReleaseChannel& channel_named(std::string_view name) {
    for (const ReleaseChannel& channel : RELEASE_CHANNELS) {
        if (channel.name == name) return channel;
    }
    throw ReleaseChannelError(fmt::format("No release channel named '{}'", name));
}

void require_aws_cli() {
    if (!is_executable_on_path("aws"))
        throw ReleaseChannelError(
            "The AWS command line `aws` is not installed (Debian: apt-get install awscli)");
}

std::vector<std::string> upload_command(const std::filesystem::path& artifact, const ReleaseChannel& channel,
                                        std::string_view version, FileExtension extension) {
    std::vector<std::string> command{
        "aws", "s3", "cp", artifact.string(),
        channel.destination_prefix(version) + std::string(extension_text(extension))};
    const std::string endpoint = environment_or("AWS_ENDPOINT_URL", "");
    if (!endpoint.empty()) {
        command.emplace_back("--endpoint-url");
        command.push_back(endpoint);
    }
    return command;
}

void upload_to_channel(ConcurrencyGroup& group, const std::filesystem::path& artifact,
                       const ReleaseChannel& channel, std::string_view version, FileExtension extension) {
    group.run_process_to_completion(upload_command(artifact, channel, version, extension),
                                    {.on_output = [](const std::string& line, bool is_stdout) {
                                        std::fputs(line.c_str(), is_stdout ? stdout : stderr);
                                    }});
}

}  // namespace drovanel::maint
