#pragma once

// A task's title and branch from the user's first prompt: one structured call that returns a title
// and a kebab-case name, which becomes the branch "drovanel/<name>". Failure never stops a task:
// every path yields a title (from the model, else from the prompt) and a branch git accepts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "core/analytics/consent.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/model.hpp"
#include "task_runs/prediction/llm_utils.hpp"

namespace drovanel {

inline constexpr std::string_view kTaskBranchPrefix = "drovanel/";
inline constexpr std::size_t kMaxListedExistingBranches = 20;
inline constexpr std::size_t kMaxCleanedBranchNameLength = 50;
inline constexpr std::size_t kMaxFallbackTitleLength = 60;
inline constexpr int kBranchPredictionMaxTokens = 200;

struct TaskTitleAndBranch {
    static constexpr std::string_view required_fields[] = {"title", "branch_name"};
    static constexpr analytics::FieldConsent consent_fields[] = {
        analytics::with_consent("title", analytics::ConsentLevel::LLM_LOGS, "the predicted title"),
        analytics::with_consent("branch_name", analytics::ConsentLevel::LLM_LOGS,
                                "the predicted branch name"),
    };
    // Part of the schema the model is shown.
    static constexpr std::pair<std::string_view, std::string_view> field_descriptions[] = {
        {"title", "A concise, descriptive title (5-8 words) that captures the essence of the task"},
        {"branch_name",
         "A short, kebab-case branch name suitable for git (e.g., 'add-user-auth', 'fix-login-bug')"},
    };

    std::string title;
    std::string branch_name;

    bool operator==(const TaskTitleAndBranch&) const = default;
};
BOOST_DESCRIBE_STRUCT(TaskTitleAndBranch, (), (title, branch_name))
DROVANEL_POSTHOG_PAYLOAD(TaskTitleAndBranch);
DROVANEL_DECLARE_JSON(TaskTitleAndBranch);

// What the prediction hands the set-up: (title, full branch name) pairs.
using TitleAndBranchHolder = std::vector<std::pair<std::string, std::string>>;

// Without a leading "drovanel/", in lower case, runs of white space and underscores as one hyphen,
// only a-z, 0-9, "-" and "."; no hyphen or full stop at either end; "task" when nothing is left; at
// most 50 characters.
std::string clean_branch_name(std::string_view branch_name);

// Whether `git check-ref-format --branch` accepts `name`.
bool is_valid_git_branch_name(std::string_view name);

// The prompt's first sentence of its first line, at most 60 characters, capitalised; "New Task"
// when empty.
std::string fallback_title(std::string_view prompt);

// Three random words joined by hyphens ("brave-amber-otter").
std::string generate_slug();

// The prompts of the generation.
std::string title_and_branch_system_prompt();
std::string title_and_branch_prompt(std::string_view initial_prompt,
                                    const std::vector<std::string>& existing_branches);

// A title and a cleaned branch suffix whose prefixed form is not among `existing_branches`.
// `max_retries` (at least 1) structured calls, each told the names that already exist, then
// "<name>-2", "<name>-3", ... Throws the calls' LLMError.
TaskTitleAndBranch generate_title_and_branch_from_initial_prompt(
    const std::string& initial_prompt, const std::vector<std::string>& existing_branches,
    const AnthropicCredentials& anthropic_credentials, int max_retries = DEFAULT_MAX_RETRIES,
    const LlmCallControl& control = {});

// The generated title, or the prompt's fallback title on any LLMError.
std::string generate_title_only_from_initial_prompt(const std::string& prompt,
                                                    const std::vector<std::string>& existing_branches,
                                                    const AnthropicCredentials& anthropic_credentials,
                                                    const LlmCallControl& control = {});

// The prediction thread's body: appends exactly one (title, "drovanel/<name>") pair to `holder`.
// In integration testing ("Task <n>", "branch_<n>"). Without credentials it may send (none, or
// Bedrock's), the fallback title and a slug, with no call made.
void predict_branch_name(const std::string& initial_prompt,
                         const std::vector<std::string>& existing_branch_names, TitleAndBranchHolder& holder,
                         const DrovanelSettings& settings,
                         const std::optional<AnthropicCredentials>& anthropic_credentials,
                         const LlmCallControl& control = {});

}  // namespace drovanel
