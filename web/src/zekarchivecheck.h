// Checks an archive before an import changes anything: every member must land inside the
// player's data tree and be a plain file or a folder, not written through a link on the disk.
#pragma once
#include <string>
#include <vector>

enum {
    ZEK_MAX_MEMBER_DEPTH = 64,      // folders below the data tree a member may lie in
    ZEK_MAX_LISTING_LINE = 65536,   // longest line of tar's listing (bytes)
};

// One member as tar's verbose listing shows it.
struct ArchiveMember {
    char type;             // first character of the mode: '-', 'd', 'l', 'h', 'c', 'b', 'p', ...
    std::string name;      // member name, unquoted
    std::string link;      // target of a symbolic or hard link, unquoted; empty otherwise
    std::string shown;     // the name as tar quoted it (safe to print)
};

// Parses one member line of `tar --list --verbose --numeric-owner --quoting-style=c` (without the
// "block N: " that --block-number puts before it). Returns false for
// a line of another form.
bool ParseListingLine(const std::string& line, ArchiveMember* member);

// Decodes the C-quoted string that begins at text[*pos] (at its opening double quote) into *out
// and moves *pos past the closing quote. Returns false for a malformed string.
bool UnquoteC(const std::string& text, size_t* pos, std::string* out);

// Tells whether "/" + relativePath is an existing symbolic link on the disk.
typedef bool (*SymlinkProbe)(const std::string& relativePath);

// The disk probe used by imports (lstat).
bool IsSymlinkOnDisk(const std::string& relativePath);

// Checks every member, each on its own. Returns nullptr when all are acceptable; otherwise the reason for the
// first offending member, whose index is stored in *badIndex.
const char* CheckArchiveMembers(const std::vector<ArchiveMember>& members, SymlinkProbe probe,
                                size_t* badIndex);

// Lists the archive open on archiveFd with tar and checks each member as the listing comes, in
// bounded memory. Returns true when the archive may
// be extracted; otherwise *problem holds the reason and *member the offending member as tar
// quoted it (empty when the archive cannot be listed). An archive without a member below the data
// tree, or whose end (CheckArchiveEnd) is not sound, is refused.
bool CheckArchive(int archiveFd, std::string* problem, std::string* member);

// Checks what follows the first zero block of the archive open on archiveFd, at block endBlock
// (of 512 bytes): a second zero block, then nothing but zero bytes (tar pads to whole records).
// Returns nullptr, or the reason ("truncated archive", "data after the end of the archive").
const char* CheckArchiveEnd(int archiveFd, unsigned long long endBlock);
