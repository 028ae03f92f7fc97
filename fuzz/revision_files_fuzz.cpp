// A revision file's header on any text: it parses or fails with RevisionFileError, and what parses
// writes back to the same text. The same text as both files of a revision chains or fails the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "database/migrations/revision_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drovanel::database;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ParsedRevisionFile parsed;
    try {
        parsed = parse_revision_file(text);
    } catch (const RevisionFileError&) {
        return 0;
    }
    if (revision_file_text(parsed.id, parsed.down_revision, parsed.script) != text) std::abort();
    const std::string sqlite = revision_file_name(parsed.id, drovanel::sql::Dialect::SQLITE);
    const std::string postgresql = revision_file_name(parsed.id, drovanel::sql::Dialect::POSTGRESQL);
    const RevisionFile files[] = {{sqlite, text}, {postgresql, text}};
    try {
        const auto chain = chain_revisions(files);
        // One revision chains only when it is the first.
        if (!parsed.down_revision.empty() || chain.size() != 1 || chain[0].sqlite_script != parsed.script)
            std::abort();
    } catch (const RevisionFileError&) {
        if (parsed.down_revision.empty()) std::abort();
    }
    return 0;
}
