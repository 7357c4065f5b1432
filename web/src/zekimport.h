// The steps of an import that keep the player's data whole: a private staging folder beside the
// data tree, a private copy of the archive, the extraction into the staging folder, its check, the
// new tree built there and swapped into place in one rename.
#pragma once
#include <string>

#include "zekfd.h"

// A staging folder: "<strStagingParent>/<strStagingPrefix>XXXXXX", mode 0700. It holds the copy
// of the archive ("archive"), and the extraction root ("root"), whose var/qx/QovAmp becomes the
// new data tree; after the swap the old tree lies there.
// Removed with all it holds when its owner goes (RemoveStaging).
struct ImportStaging {
    ImportStaging() = default;
    ~ImportStaging();
    ImportStaging(const ImportStaging&) = delete;
    ImportStaging& operator=(const ImportStaging&) = delete;

    UniqueFd fd;          // the staging folder, open
    std::string path;     // its full path
};

// Removes the staging folders that a run killed before its end left behind (the lock held), but
// nothing mounted in them.
void RemoveLeftoverStaging();

// Makes a fresh staging folder. Returns false when it cannot be made.
bool MakeStaging(ImportStaging* staging);

// Closes and removes the staging folder with all it holds, but nothing mounted in it
// (zekremove.h).
void RemoveStaging(ImportStaging* staging);

// Copies the archive open on archiveFd into the staging folder, root-only, and returns the copy
// open for reading at its start, or none (a full file system, a file size limit, a read error;
// errno tells).
UniqueFd CopyArchive(int archiveFd, const ImportStaging& staging);

// Extracts the archive open on archiveFd into the staging folder's extraction root with tar, its
// listing in the scratch file. Returns tar's wait status (or -1).
int ExtractIntoStaging(int archiveFd, const ImportStaging& staging);

// Checks what the extraction wrote: the extraction root holds var/qx/QovAmp and nothing else, and
// below it only plain files with one name and folders, none deeper than a member may lie. Returns
// nullptr, or the reason.
const char* CheckExtracted(const ImportStaging& staging);

// Completes the new tree in the staging folder from the data tree: every entry the archive does
// not hold is added (as a second name of the same file, so that nothing is copied), except the
// audio folder's entries whose names do not begin with "."; folders keep the data tree's modes
// and owners. The data tree is only read. Returns nullptr, or the reason.
const char* BuildNewTree(const ImportStaging& staging);

// Puts the new tree in the data tree's place in one rename; the old tree moves into the staging
// folder. Returns nullptr, or the reason (the data tree is then as it was).
const char* SwapIntoPlace(const ImportStaging& staging);

// Tells whether the data tree can be swapped in one rename beside it: missing, or a folder (not a
// link) on the mount of the staging folders. Returns nullptr, or the reason.
const char* CheckDataTreePlace();

// Runs step(context) to its end in a child process of its own session that ignores the signals a
// web server or a terminal sends, so that neither a time-out, nor a client that goes away, nor a
// kill of this process stops it half-way; its standard output is unbuffered. Waits for it and
// returns its wait status: an exit with what step returned (0..255), or the signal that killed it.
int RunToCompletion(int (*step)(void* context), void* context);
