#pragma once

// `drovanel_fix_api_types [FILE=types.gen.ts]`: the generated TypeScript API types gain, after each
// "export type|interface <Name>Output = {" block, an alias "<Name>" of it.

#include <string>

namespace drovanel::maint {

// The text with the alias lines added; unchanged when it has no such block.
std::string add_output_type_aliases(const std::string& text);

// The program; returns its exit status.
int run_fix_api_types(int argc, char** argv);

}  // namespace drovanel::maint
