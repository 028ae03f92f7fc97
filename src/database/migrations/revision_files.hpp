#pragma once

// The revisions as files: each revision is two SQL files in one folder, "<id>.sqlite.sql" and
// "<id>.postgresql.sql", each opening with the two header lines
//
//   -- Revision: <id>
//   -- Follows: <id of the revision before, or "<base>" for the first>
//
// followed by the script, run exactly as written. The build embeds the folder's files
// (src/database/migrations/revisions/) into the program; the migration bump reads and writes them.

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "database/migrations/runner.hpp"
#include "database/sql/database_url.hpp"

namespace drovanel::database {

// What "Follows:" names for the first revision.
inline constexpr std::string_view kBaseRevision = "<base>";

struct RevisionFile {
    std::string_view name;
    std::string_view text;
};

// A revision file or folder that does not make one chain; the text names the file and the fault.
class RevisionFileError : public Error {
  public:
    using Error::Error;
};

struct ParsedRevisionFile {
    std::string_view id;
    // Empty for the first revision.
    std::string_view down_revision;
    std::string_view script;
};

// The header and script of one file's text; RevisionFileError when the header is missing or malformed
// or the id holds anything but letters, digits and "_".
ParsedRevisionFile parse_revision_file(std::string_view text);

// The text of a file: the header and the script as given.
std::string revision_file_text(std::string_view id, std::string_view down_revision, std::string_view script);

// "<id>.sqlite.sql" or "<id>.postgresql.sql".
std::string revision_file_name(std::string_view id, sql::Dialect dialect);

// The revisions the files make, oldest first (views into the files' texts). RevisionFileError when a
// file's name is not that of its header's id and a dialect, a revision lacks one dialect's file or
// the two disagree on what they follow, or the revisions do not form one chain from the base.
std::vector<Revision> chain_revisions(std::span<const RevisionFile> files);

// The files the build embedded (generated from the revisions folder).
std::span<const RevisionFile> embedded_revision_files();

// The folder of revision files in the source tree, beside the frozen JSON Schemas.
std::filesystem::path revisions_folder();

// The revision files of a folder, read once; the revisions stay valid as long as the object.
class RevisionFolder {
  public:
    // FileSystemError when the folder or a file cannot be read; RevisionFileError as chain_revisions.
    explicit RevisionFolder(const std::filesystem::path& folder);

    std::span<const Revision> revisions() const { return revisions_; }

  private:
    std::vector<std::unique_ptr<const std::string>> names_;
    std::vector<std::unique_ptr<const std::string>> texts_;
    std::vector<Revision> revisions_;
};

}  // namespace drovanel::database
