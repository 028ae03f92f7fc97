#pragma once

// What the captures of an agent program's output against the model stand-in stand on: a fresh
// container of the agents image per capture with the stand-in in it (both gone at the end), docker
// commands, and the captured lines stored as test data. The captures run by hand, when the pinned
// program changes.
//
//   class ProgramTranscripts : public test::TranscriptCaptureTest {
//     protected:
//       ProgramTranscripts() : TranscriptCaptureTest(testdata / "program-1.2.3", "drovanel-transcripts") {}
//   };
//   start_container();
//   stand_in_->script(replies);
//   store("turn", docker({"exec", container(), "program"}).stdout);   // testdata/program-1.2.3/turn.jsonl

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/processes/running_process.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel::test {

class TranscriptCaptureTest : public DockerEngineTest {
  protected:
    static constexpr Seconds kDockerTimeout{180.0};

    TranscriptCaptureTest(std::filesystem::path folder, std::string container_prefix)
        : folder_(std::move(folder)), container_prefix_(std::move(container_prefix)) {}

    void TearDown() override {
        stand_in_.reset();
        for (const std::string& container : containers_) docker({"rm", "-f", container}, false);
    }

    static FinishedProcess docker(std::vector<std::string> arguments, bool is_checked = true) {
        arguments.insert(arguments.begin(), "docker");
        return run_blocking(arguments, {.is_checked = is_checked, .timeout = kDockerTimeout});
    }

    // A fresh container and stand-in: the stand-in serves its replies once, counted from its start.
    void start_container() {
        // The stand-in of an earlier container may share the loopback: it goes with its container.
        stand_in_.reset();
        if (!containers_.empty()) docker({"rm", "-f", containers_.back()}, false);
        containers_.push_back(unique_docker_name(container_prefix_));
        docker({"run", "-d", "--name", containers_.back(), test_agents_image()});
        stand_in_.emplace(containers_.back());
    }

    // The current container.
    const std::string& container() const { return containers_.back(); }

    // `lines` as `<name>.jsonl` in the test data folder.
    void store(const std::string& name, const std::string& lines) const {
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / (name + ".jsonl"), std::ios::binary) << lines;
    }

    std::optional<ModelStandIn> stand_in_;

  private:
    std::filesystem::path folder_;
    std::string container_prefix_;
    std::vector<std::string> containers_;
};

}  // namespace drovanel::test
