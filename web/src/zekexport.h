// The export's tar run: every entry of the data tree by its own name, into a temporary archive
// that takes the archive's name only when tar succeeded.
#pragma once
#include <string>
#include <sys/stat.h>

// Mode of an archive (zekconfig.h: ArchiveGroup is its group).
inline constexpr mode_t ZEK_ARCHIVE_MODE = 0640;

// Tells whether the data tree may be exported: not a link, no mount inside it, and the archive
// leaves the disk reserve free (zekdatatree.h; a refusal for space is noted there). Returns
// nullptr, or the reason; a reason about a mount point is followed by *mountPoint.
const char* CheckDataTreeToExport(std::string* mountPoint);

// Archives the entries of the data tree whose names do not begin with "." into archive, with
// tar's listing in scratchFd. tar reads the entries' member names ("var/qx/QovAmp/NAME") from a
// list, each verbatim: never as an option, a wildcard or an escape, however many there are. The
// archive is written under a temporary name in its own folder (".NAME.XXXXXX", mode
// ZEK_ARCHIVE_MODE, of the configured ArchiveGroup) and renamed to archive only when tar succeeded; otherwise the temporary file is
// removed and an earlier file of that name is left as it was, also when the run is ended by
// SIGTERM, SIGINT or SIGHUP meanwhile. Returns 0, or 3 (no entry to archive, no temporary file,
// tar failed, the rename failed).
int ExportTree(const char* archive, int scratchFd);

// The group of the archives: ArchiveGroup's, or root's (0) with a complaint on standard error
// when there is no such group.
gid_t ArchiveGroupId();
