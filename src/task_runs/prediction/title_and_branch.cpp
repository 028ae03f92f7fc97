#include "task_runs/prediction/title_and_branch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/analytics/posthog.hpp"
#include "core/log/log.hpp"
#include "core/models/json.hpp"
#include "task_runs/prediction/structured_response.hpp"

DROVANEL_DEFINE_JSON(drovanel::TaskTitleAndBranch);

namespace drovanel {

namespace title_and_branch_detail {

constexpr std::array<std::string_view, 32> kSlugAdjectives = {
    "brave", "calm",   "clever", "eager", "fancy", "gentle", "happy", "jolly", "keen",   "lively", "lucky",
    "merry", "nimble", "polite", "proud", "quick", "quiet",  "rapid", "shiny", "silent", "smart",  "steady",
    "sunny", "swift",  "tidy",   "vivid", "warm",  "wise",   "witty", "zesty", "bold",   "bright"};
constexpr std::array<std::string_view, 32> kSlugColours = {
    "amber", "azure", "beige",  "black",  "blue",  "bronze", "coral",  "cream", "crimson", "cyan",   "ebony",
    "gold",  "green", "grey",   "indigo", "ivory", "jade",   "lemon",  "lilac", "lime",    "maroon", "mint",
    "navy",  "olive", "orange", "pearl",  "pink",  "plum",   "purple", "ruby",  "silver",  "teal"};
constexpr std::array<std::string_view, 32> kSlugNouns = {
    "badger", "beaver", "bison", "cedar", "comet", "condor", "falcon", "fern",  "finch",  "fox",   "gecko",
    "heron",  "ibis",   "koala", "lark",  "lynx",  "maple",  "meadow", "otter", "owl",    "panda", "pebble",
    "pine",   "quail",  "raven", "river", "robin", "spruce", "stone",  "tiger", "walrus", "willow"};

std::atomic<int> integration_counter{0};

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view stripped(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view without_ends(std::string_view text, std::string_view characters) {
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

// The byte offset after the first `count` code points of UTF-8 `text` (its size when shorter).
std::size_t code_point_offset(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
}

std::size_t code_point_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace title_and_branch_detail

std::string clean_branch_name(std::string_view branch_name) {
    using namespace title_and_branch_detail;
    if (branch_name.starts_with(kTaskBranchPrefix)) branch_name.remove_prefix(kTaskBranchPrefix.size());
    std::string hyphenated;
    for (std::size_t at = 0; at < branch_name.size();) {
        const char c = branch_name[at];
        if (is_space(c) || c == '_') {
            while (at < branch_name.size() && (is_space(branch_name[at]) || branch_name[at] == '_')) ++at;
            hyphenated.push_back('-');
            continue;
        }
        hyphenated.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        ++at;
    }
    std::string kept;
    for (char c : hyphenated) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') kept.push_back(c);
    }
    std::string cleaned(without_ends(kept, "-."));
    if (cleaned.empty()) return "task";
    if (cleaned.size() > kMaxCleanedBranchNameLength) {
        cleaned =
            std::string(without_ends(std::string_view(cleaned).substr(0, kMaxCleanedBranchNameLength), "-."));
    }
    return cleaned;
}

bool is_valid_git_branch_name(std::string_view name) {
    if (name.empty() || name.front() == '-' || name == "HEAD") return false;
    if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
    if (name.find("//") != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find("@{") != std::string_view::npos) {
        return false;
    }
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) {
            return false;
        }
    }
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view component = name.substr(start, end - start);
        if (component.starts_with('.') || component.ends_with(".lock")) return false;
        start = end + 1;
    }
    return true;
}

std::string fallback_title(std::string_view prompt) {
    using namespace title_and_branch_detail;
    std::string_view title = prompt.substr(0, prompt.find('.'));
    title = stripped(title.substr(0, title.find('\n')));
    std::string result(title);
    if (code_point_count(title) > kMaxFallbackTitleLength) {
        result = std::string(title.substr(0, code_point_offset(title, kMaxFallbackTitleLength - 3))) + "...";
    }
    if (result.empty()) return "New Task";
    result.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(result.front())));
    return result;
}

std::string generate_slug() {
    using namespace title_and_branch_detail;
    thread_local std::mt19937 generator{std::random_device{}()};
    auto pick = [](const auto& words) {
        std::uniform_int_distribution<std::size_t> index(0, words.size() - 1);
        return std::string(words[index(generator)]);
    };
    return pick(kSlugAdjectives) + "-" + pick(kSlugColours) + "-" + pick(kSlugNouns);
}

std::string title_and_branch_system_prompt() {
    return "You are a helpful assistant that creates concise, professional titles and branch names for "
           "development "
           "tasks.\n"
           "\n"
           "Guidelines for titles:\n"
           "- Keep titles between 5-8 words\n"
           "- Be specific and descriptive\n"
           "- Use action verbs when appropriate\n"
           "- Focus on the main objective, not implementation details\n"
           "- Examples: \"Add user authentication system\", \"Fix memory leak in parser\", \"Refactor "
           "database "
           "connection logic\"\n"
           "\n"
           "Guidelines for branch names:\n"
           "- Use kebab-case (lowercase with hyphens)\n"
           "- Keep under 30 characters when possible\n"
           "- Be descriptive but concise\n"
           "- Use prefixes like 'add-', 'fix-', 'update-', 'remove-' when appropriate\n"
           "- Examples: \"add-user-auth\", \"fix-memory-leak\", \"refactor-db-connection\"\n"
           "- IMPORTANT: The branch name must be unique and not already exist\n";
}

std::string title_and_branch_prompt(std::string_view initial_prompt,
                                    const std::vector<std::string>& existing_branches) {
    std::vector<std::string_view> suffixes;
    for (const std::string& branch : existing_branches) {
        if (std::string_view(branch).starts_with(kTaskBranchPrefix)) {
            suffixes.push_back(std::string_view(branch).substr(kTaskBranchPrefix.size()));
        }
    }
    std::string listed;
    if (!suffixes.empty()) {
        listed = "\n\nEXISTING BRANCHES TO AVOID:";
        for (std::size_t i = 0; i < suffixes.size() && i < kMaxListedExistingBranches; ++i) {
            listed += "\n- ";
            listed += suffixes[i];
        }
    }
    return fmt::format(
        "\nBased on this user request, generate a concise title and branch name:\n\n\"{}\"\n\nCreate:\n"
        "1. A title that's 5-8 words long, specific enough to understand the task at a glance\n"
        "2. A branch name in kebab-case that's short and descriptive\n\n"
        "Consider the type of task (feature, bugfix, refactor, etc.) and make the title and branch name "
        "reflect "
        "that appropriately.{}\n\n"
        "IMPORTANT: The branch name MUST be unique and not match any of the existing branches listed "
        "above.\n",
        initial_prompt, listed);
}

TaskTitleAndBranch generate_title_and_branch_from_initial_prompt(
    const std::string& initial_prompt, const std::vector<std::string>& existing_branches,
    const AnthropicCredentials& anthropic_credentials, int max_retries, const LlmCallControl& control) {
    using namespace title_and_branch_detail;
    if (max_retries < 1) throw ValueError(fmt::format("max_retries must be at least 1, not {}", max_retries));
    const std::string system_prompt = title_and_branch_system_prompt();
    std::string prompt = title_and_branch_prompt(initial_prompt, existing_branches);
    auto exists = [&](const std::string& suffix) {
        return contains(existing_branches, std::string(kTaskBranchPrefix) + suffix);
    };
    TaskTitleAndBranch last;
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        last = get_structured_llm_response<TaskTitleAndBranch>(
            prompt, anthropic_credentials, DEFAULT_MODEL, kBranchPredictionMaxTokens, 0.3 + 0.1 * attempt,
            system_prompt, DEFAULT_MAX_RETRIES, kDefaultValidationRetries, control);
        last.branch_name = clean_branch_name(last.branch_name);
        // Cleaning keeps names git refuses ("a..b", "x.lock"); a task must still get a branch.
        if (!is_valid_git_branch_name(std::string(kTaskBranchPrefix) + last.branch_name)) {
            last.branch_name = generate_slug();
        }
        if (!exists(last.branch_name)) return last;
        if (attempt + 1 < max_retries) {
            prompt +=
                fmt::format("\n\nNOTE: The branch name '{}' already exists. Please generate a different one.",
                            last.branch_name);
        }
    }
    const std::string base = last.branch_name;
    for (int number = 2;; ++number) {
        last.branch_name = fmt::format("{}-{}", base, number);
        if (!exists(last.branch_name)) return last;
    }
}

std::string generate_title_only_from_initial_prompt(const std::string& prompt,
                                                    const std::vector<std::string>& existing_branches,
                                                    const AnthropicCredentials& anthropic_credentials,
                                                    const LlmCallControl& control) {
    try {
        return generate_title_and_branch_from_initial_prompt(prompt, existing_branches, anthropic_credentials,
                                                             DEFAULT_MAX_RETRIES, control)
            .title;
    } catch (const LLMError&) {
        return fallback_title(prompt);
    }
}

void predict_branch_name(const std::string& initial_prompt,
                         const std::vector<std::string>& existing_branch_names, TitleAndBranchHolder& holder,
                         const DrovanelSettings& settings,
                         const std::optional<AnthropicCredentials>& anthropic_credentials,
                         const LlmCallControl& control) {
    using namespace title_and_branch_detail;
    const std::string prefix(kTaskBranchPrefix);
    if (settings.TESTING.INTEGRATION_ENABLED) {
        const int number = ++integration_counter;
        holder.emplace_back(fmt::format("Task {}", number), fmt::format("branch_{}", number));
        return;
    }
    // Bedrock's key is an AWS credential: it is not sent to Anthropic's endpoint.
    if (!anthropic_credentials || !is_sendable_to_anthropic(*anthropic_credentials)) {
        holder.emplace_back(fallback_title(initial_prompt), prefix + generate_slug());
        return;
    }
    try {
        const TaskTitleAndBranch result = generate_title_and_branch_from_initial_prompt(
            initial_prompt, existing_branch_names, *anthropic_credentials, DEFAULT_MAX_RETRIES, control);
        const std::string suffix =
            contains(existing_branch_names, result.branch_name) ? generate_slug() : result.branch_name;
        holder.emplace_back(result.title, prefix + suffix);
        analytics::emit_posthog_event(analytics::PosthogEventModel<TaskTitleAndBranch>{
            .name = analytics::DrovanelPosthogEvent::TASK_PREDICT_BRANCH_NAME,
            .component = analytics::ProductComponent::TASK,
            .payload = result});
        return;
    } catch (const std::exception& error) {
        log::log(log::kLowPriority, "Failed to generate title and branch name: {}", error.what());
    }
    std::string title;
    try {
        title = generate_title_only_from_initial_prompt(initial_prompt, existing_branch_names,
                                                        *anthropic_credentials, control);
    } catch (const std::exception& error) {
        log::log(log::kLowPriority, "Failed to generate a title: {}", error.what());
        title = fallback_title(initial_prompt);
    }
    holder.emplace_back(std::move(title), prefix + generate_slug());
}

}  // namespace drovanel
