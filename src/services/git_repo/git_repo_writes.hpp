#pragma once

// Pieces of the write operations that need no repository: the checked arguments of a push and the
// lookup of a stash by its message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovanel {

// A ref git may be given in a push refspec: after stripping white space it is non-empty, holds no
// ":" and does not begin with "+" (either would change what the refspec means).
bool is_pushable_ref(std::string_view ref);

// The arguments of `git push` for one ref, after both refs passed `is_pushable_ref` (remote ref
// first); a ref that fails is a programming error: AssertionError, and git never runs.
std::vector<std::string> push_ref_arguments(const std::string& remote, const std::string& local_ref,
                                            const std::string& remote_ref, bool is_forced);

// The reference ("stash@{2}") of the newest stash whose message is exactly `message`, from the
// output of `git stash list` ("stash@{0}: On main: task-1"). Branch names cannot hold ":", so the
// message is everything after the second ": ".
std::optional<std::string> find_stash_with_message(std::string_view stash_list, std::string_view message);

}  // namespace drovanel
