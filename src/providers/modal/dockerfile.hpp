#pragma once

// A Dockerfile reader of our own, for building sandbox images: parser directives (`# escape=`),
// comments, line continuations, flags, the JSON (exec) and shell forms, and `FROM image [AS name]`.
// It reads text only; nothing is run and no file is touched.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/environments/environment_errors.hpp"

namespace drovanel {

// A Dockerfile that cannot be read; the text names the line where the instruction starts.
class DockerfileParseError : public ImageConfigError {
  public:
    DockerfileParseError(int line, const std::string& reason);
    int line() const { return line_; }

  private:
    int line_;
};

struct DockerfileInstruction {
    // Upper case ("RUN").
    std::string keyword;
    // Leading "--name=value" words of FROM, RUN, COPY and ADD, as written.
    std::vector<std::string> flags;
    // Everything after the keyword and the flags, with continuations joined and outer blanks trimmed.
    std::string arguments;
    // The JSON form's items, when the arguments are a JSON list of texts.
    std::optional<std::vector<std::string>> json_arguments;
    // The first line of the instruction (counted from 1).
    int line = 0;

    // The instruction as one Dockerfile line: keyword, flags and arguments.
    std::string text() const;
    bool operator==(const DockerfileInstruction&) const = default;
};

struct ParsedDockerfile {
    // '\\' unless an escape directive says '`'.
    char escape = '\\';
    std::vector<DockerfileInstruction> instructions;
};

// DockerfileParseError for an unknown instruction, one without arguments, a bad escape directive
// or a FROM that is not "image [AS name]".
ParsedDockerfile parse_dockerfile(std::string_view text);

// The parts of a FROM instruction.
struct DockerfileFrom {
    std::string image;
    std::optional<std::string> stage_name;
};
DockerfileFrom parse_from(const DockerfileInstruction& instruction);

}  // namespace drovanel
