// The export's tar run: every entry of the data tree by its own name, into a temporary archive
// that takes the archive's name only when tar succeeded.
#pragma once

// Archives the entries of the data tree whose names do not begin with "." into archive, with
// tar's listing in scratchFd. tar reads the entries' member names ("var/qx/QovAmp/NAME") from a
// list, each verbatim: never as an option, a wildcard or an escape, however many there are. The
// archive is written under a temporary name in its own folder (".NAME.XXXXXX", with the mode a new
// file gets) and renamed to archive only when tar succeeded; otherwise the temporary file is
// removed and an earlier file of that name is left as it was, also when the run is ended by
// SIGTERM, SIGINT or SIGHUP meanwhile. Returns 0, or 3 (no entry to archive, no temporary file,
// tar failed, the rename failed).
int ExportTree(const char* archive, int scratchFd);
