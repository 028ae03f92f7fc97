#include "cli/maint/changelog/markdown.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "cli/maint/changelog/enrichment.hpp"
#include "cli/maint/changelog/service_clients.hpp"
#include "core/models/json.hpp"
#include "core/utils/text.hpp"

namespace drovanel::maint {

namespace {

using json::Json;

// The parsed template: text, values, loops and conditions, each holding its children.
struct Node {
    enum class Kind { TEXT, VALUE, FOR, IF } kind = Kind::TEXT;
    std::string text;             // TEXT: the text; VALUE, FOR, IF: the expression's name path
    bool is_stripped = false;     // VALUE: through strip_headings
    bool is_negated = false;      // IF: "if not"
    std::string loop_name;        // FOR: the loop's variable
    std::vector<Node> children;   // FOR, IF: the body
    std::vector<Node> otherwise;  // IF: after "else"
};

[[noreturn]] void fail(std::string_view message) {
    throw ChangelogError(fmt::format("Template error: {}", message));
}

struct Token {
    enum class Kind { TEXT, VALUE, TAG } kind;
    std::string text;
};

// Splits the template into text, {{ value }} and {% tag %}; {# comments #} are dropped. A tag or comment
// alone on its line takes the line with it.
std::vector<Token> tokenize(std::string_view source) {
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < source.size()) {
        const std::size_t open = source.find('{', at);
        const bool is_marker =
            open != std::string_view::npos && open + 1 < source.size() &&
            (source[open + 1] == '{' || source[open + 1] == '%' || source[open + 1] == '#');
        if (!is_marker) {
            const std::size_t end = open == std::string_view::npos ? source.size() : open + 1;
            if (!tokens.empty() && tokens.back().kind == Token::Kind::TEXT) {
                tokens.back().text += source.substr(at, end - at);
            } else {
                tokens.push_back({Token::Kind::TEXT, std::string(source.substr(at, end - at))});
            }
            at = end;
            continue;
        }
        const char marker = source[open + 1];
        const std::string_view closing = marker == '{' ? "}}" : marker == '%' ? "%}" : "#}";
        const std::size_t close = source.find(closing, open + 2);
        if (close == std::string_view::npos) fail(fmt::format("unclosed '{{{}' at offset {}", marker, open));
        std::string before(source.substr(at, open - at));
        std::size_t next = close + 2;
        if (marker != '{') {
            // Alone on its line: the blanks before it and the line end after it go too.
            // (npos + 1 is 0: the first line.)
            const std::size_t line_start = open == 0 ? 0 : source.find_last_of('\n', open - 1) + 1;
            const std::string_view indent = source.substr(line_start, open - line_start);
            const bool is_alone = indent.find_first_not_of(" \t") == std::string_view::npos &&
                                  (next == source.size() || source[next] == '\n');
            if (is_alone) {
                before.resize(before.size() - indent.size());
                if (next < source.size()) ++next;
            }
        }
        if (!before.empty()) {
            if (!tokens.empty() && tokens.back().kind == Token::Kind::TEXT) {
                tokens.back().text += before;
            } else {
                tokens.push_back({Token::Kind::TEXT, before});
            }
        }
        const std::string inside = strip_whitespace(source.substr(open + 2, close - open - 2));
        if (marker == '{') tokens.push_back({Token::Kind::VALUE, inside});
        if (marker == '%') tokens.push_back({Token::Kind::TAG, inside});
        at = next;
    }
    return tokens;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::vector<Node> parse_all() {
        std::vector<Node> nodes = parse_until({});
        if (at_ < tokens_.size()) fail(fmt::format("unexpected '{{% {} %}}'", tokens_[at_].text));
        return nodes;
    }

  private:
    // Nodes up to a tag whose first word is one of `ends` (left unread).
    std::vector<Node> parse_until(const std::vector<std::string_view>& ends) {
        std::vector<Node> nodes;
        while (at_ < tokens_.size()) {
            const Token& token = tokens_[at_];
            if (token.kind == Token::Kind::TEXT) {
                nodes.push_back({.kind = Node::Kind::TEXT, .text = token.text});
                ++at_;
                continue;
            }
            if (token.kind == Token::Kind::VALUE) {
                nodes.push_back(value_node(token.text));
                ++at_;
                continue;
            }
            const std::vector<std::string> words = words_of(token.text);
            if (words.empty()) fail("empty tag");
            for (std::string_view end : ends) {
                if (words[0] == end) return nodes;
            }
            ++at_;
            if (words[0] == "for") {
                if (words.size() != 4 || words[2] != "in") fail(fmt::format("'{{% {} %}}'", token.text));
                Node loop{.kind = Node::Kind::FOR, .text = words[3], .loop_name = words[1]};
                loop.children = parse_until({"endfor"});
                expect_end("endfor");
                nodes.push_back(std::move(loop));
            } else if (words[0] == "if") {
                const bool is_negated = words.size() == 3 && words[1] == "not";
                if (words.size() != (is_negated ? 3u : 2u)) fail(fmt::format("'{{% {} %}}'", token.text));
                Node condition{.kind = Node::Kind::IF, .text = words.back(), .is_negated = is_negated};
                condition.children = parse_until({"else", "endif"});
                if (at_ < tokens_.size() && words_of(tokens_[at_].text)[0] == "else") {
                    ++at_;
                    condition.otherwise = parse_until({"endif"});
                }
                expect_end("endif");
                nodes.push_back(std::move(condition));
            } else {
                fail(fmt::format("unknown tag '{{% {} %}}'", token.text));
            }
        }
        return nodes;
    }

    void expect_end(std::string_view end) {
        if (at_ >= tokens_.size()) fail(fmt::format("missing '{{% {} %}}'", end));
        ++at_;
    }

    static Node value_node(const std::string& text) {
        Node node{.kind = Node::Kind::VALUE};
        const std::size_t bar = text.find('|');
        node.text = strip_whitespace(text.substr(0, bar));
        if (bar != std::string::npos) {
            const std::string filter = strip_whitespace(text.substr(bar + 1));
            if (filter != "strip_headings") fail(fmt::format("unknown filter '{}'", filter));
            node.is_stripped = true;
        }
        if (node.text.empty()) fail("empty '{{ }}'");
        return node;
    }

    std::vector<Token> tokens_;
    std::size_t at_ = 0;
};

// The values in reach: the loops' variables (innermost last), then the template's values.
class Scope {
  public:
    explicit Scope(const Json& values) : values_(values) {}

    Json lookup(const std::string& path) const {
        std::vector<std::string> names;
        std::istringstream in(path);
        for (std::string name; std::getline(in, name, '.');) names.push_back(name);
        const Json* current = nullptr;
        for (auto it = loops_.rbegin(); it != loops_.rend() && current == nullptr; ++it) {
            if (it->first == names[0]) current = &it->second;
        }
        if (current == nullptr) {
            if (!values_.contains(names[0])) fail(fmt::format("unknown value '{}'", path));
            current = &values_[names[0]];
        }
        for (std::size_t i = 1; i < names.size(); ++i) {
            if (!current->is_object() || !current->contains(names[i]))
                fail(fmt::format("unknown value '{}'", path));
            current = &(*current)[names[i]];
        }
        return *current;
    }

    void push(std::string name, Json value) { loops_.emplace_back(std::move(name), std::move(value)); }
    void pop() { loops_.pop_back(); }

  private:
    const Json& values_;
    std::vector<std::pair<std::string, Json>> loops_;
};

bool is_true(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    if (value.is_boolean()) return value.get<bool>();
    return true;
}

std::string text_of(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        std::string joined;
        for (const Json& item : value) joined += (joined.empty() ? "" : ", ") + text_of(item);
        return joined;
    }
    return json::to_text(value);
}

void render(const std::vector<Node>& nodes, Scope& scope, std::string& out) {
    for (const Node& node : nodes) {
        switch (node.kind) {
            case Node::Kind::TEXT:
                out += node.text;
                break;
            case Node::Kind::VALUE: {
                const std::string text = text_of(scope.lookup(node.text));
                out += node.is_stripped ? strip_headings(text) : text;
                break;
            }
            case Node::Kind::FOR: {
                const Json list = scope.lookup(node.text);
                if (!list.is_array() && !list.is_null()) fail(fmt::format("'{}' is not a list", node.text));
                if (list.is_null()) break;
                for (const Json& item : list) {
                    scope.push(node.loop_name, item);
                    render(node.children, scope, out);
                    scope.pop();
                }
                break;
            }
            case Node::Kind::IF:
                render(is_true(scope.lookup(node.text)) != node.is_negated ? node.children : node.otherwise,
                       scope, out);
                break;
        }
    }
}

Json commits_json(const std::vector<MergeCommit>& commits) {
    Json list = Json::array();
    for (const MergeCommit& commit : commits) list.push_back(model_dump(commit));
    return list;
}

}  // namespace

std::string_view without_heading_mark(std::string_view line) {
    const std::size_t hashes = line.find_first_not_of('#');
    if (hashes == 0 || hashes == std::string_view::npos || line[hashes] != ' ') return line;
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ', hashes)));
    return line;
}

std::string strip_headings(std::string_view text) {
    if (text.empty()) return std::string(text);
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        line = without_heading_mark(line);
        if (line.starts_with('>')) line.remove_prefix(1);
        if (start > 0) out += '\n';
        out += "> ";
        out += line;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string render_template(std::string_view template_text, const json::Json& values) {
    const std::vector<Node> nodes = Parser(tokenize(template_text)).parse_all();
    Scope scope(values);
    std::string out;
    render(nodes, scope, out);
    return out;
}

std::filesystem::path default_template_path() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::current_path() : program.parent_path()) / kDefaultTemplateName;
}

std::string generate_markdown_changelog(std::string_view start_version, std::string_view end_version,
                                        const std::vector<MergeCommit>& commits,
                                        const std::optional<std::string>& cut_time,
                                        const std::optional<std::filesystem::path>& template_path) {
    const std::filesystem::path path = template_path.value_or(default_template_path());
    std::ifstream in(path, std::ios::binary);
    if (!std::filesystem::is_regular_file(path) || !in)
        throw ChangelogError(fmt::format("Template not found: {}", path.string()));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const CommitCategories categories = categorize_commits(commits);
    Json values = Json::object();
    values["start_version"] = start_version;
    values["end_version"] = end_version;
    values["cut_time"] = cut_time ? Json(*cut_time) : Json(nullptr);
    values["features"] = commits_json(categories.features);
    values["improvements"] = commits_json(categories.improvements);
    values["bugs"] = commits_json(categories.bugs);
    values["no_linear_ticket"] = commits_json(categories.no_linear_ticket);
    values["no_label"] = commits_json(categories.no_label);
    return render_template(text, values);
}

}  // namespace drovanel::maint
