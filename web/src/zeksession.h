// Session directories under the sandbox: creation with the flood clean-up, listing, deletion with
// the age sweep, and the location check of an archive file.
#pragma once
#include <ctime>

#include "qxtypes.h"

enum {
    ZEK_FLOOD_THRESHOLD = 10,     // directories in the sandbox that start the flood clean-up
    ZEK_MAX_DIR_DEPTH = 10,       // depth limit of a deletion; the named directory has depth 0
};
// Age after which the sweep deletes a directory, from its status-change time (seconds).
inline constexpr time_t ZEK_AGE_LIMIT = 172800;

// Creates a new session directory (after the flood check; the sandbox too when its status cannot
// be read) and prints its full path between "::" marks, or the reason it failed.
void CreateUniqueDirectory();

// Prints the files of the session directory strDirectory (a "listdir=" word). Returns 1, or 0
// when the word was refused with a text and nothing was touched.
u8 ListSessionDir(const char* strDirectory);

// Deletes the session directory strDirectory (a "cleanup=" word), then runs the age sweep, holding
// the lock of imports and exports. Returns the run's status: 0; 1 when the word was refused with a
// text and nothing was touched; 4 (with a text) when the lock could not be had.
int CleanUpSessionDir(const char* strDirectory);

// Returns 1 when strDirectory names one session directory (IsSessionWord), strFile begins with its
// path "SANDBOX/strDirectory/" and holds no ".."; otherwise prints each reason and returns 0.
u8 CheckFileLocation(const char* strDirectory, const char* strFile);

// Returns 1 when the sandbox and every directory below it down to strFile's own (a file that
// CheckFileLocation accepted) is a directory, not a link, of root or of this process's user that
// no other user may write; otherwise prints the first that is not and returns 0. In a directory
// that others may write, another user could swap the archive or a directory for a link.
u8 CheckFileFolders(const char* strFile);

// Tells whether a directory word names one entry directly under the sandbox: not empty, not "."
// or "..", and without "/".
bool IsSessionWord(const char* strDirectory);

// Flood check: when the sandbox holds 10 or more directories, removes every empty one of them.
void CheckForFlood();

// Appends a new session directory name "d<time>_<pid>" (upper-case hexadecimal) to the path in
// str, a buffer of iMaxLength bytes.
void AppendUniqueDirectoryName(char* str, int iMaxLength);

// Prints the files (not the directories) of the directory at the full path strDirPath, between
// "::" marks, separated by ",".
void ListDirectory(const char* strDirPath);

// Deletes the tree at strDirPath without following symbolic links (zekremove.h). A directory at
// depth iMaxDirDepth or deeper (strDirPath has depth iCurrentDepth) is kept with a text, and so is
// a mount point, with all it holds.
void DeleteDirectory(const char* strDirPath, u16 iMaxDirDepth, u16 iCurrentDepth);

// Age sweep: deletes every directory (not a link) of the sandbox that is stale.
void CheckForOldDirs();

// Tells whether a directory whose status changed at statusChange is stale at now: more than
// ZEK_AGE_LIMIT seconds back.
bool IsStale(time_t statusChange, time_t now);

// Removes the empty directory path: 0 on success, -1 on failure.
int _rmdir(const char* path);
