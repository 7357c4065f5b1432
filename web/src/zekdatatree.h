// What an import and an export check of the data tree and of the disk before they change
// anything: no mount inside the tree, and the reserve of free space they must leave.
#pragma once
#include <string>

// What a walk of the data tree found.
struct TreeSurvey {
    std::string mountPoint;     // the first entry on another mount than the tree, or empty
    unsigned long long archiveBytes = 0;   // what a tar archive of the tree takes, at least
};

// Walks the data tree (not following links, ZEK_REMOVE_MAX_DEPTH levels at most; what cannot be
// read is passed by, for tar or the import to report). A missing tree gives an empty survey.
TreeSurvey SurveyDataTree();

// Bytes of the file system of strStagingParent that an operation must leave free: the
// configured percentage of its size.
struct DiskSpace {
    bool known = false;
    unsigned long long freeBytes = 0;
    unsigned long long reserveBytes = 0;
};
DiskSpace DiskSpaceOfVarQx();

// True when writing need bytes leaves the reserve free (or the space cannot be told).
bool LeavesReserve(const DiskSpace& space, unsigned long long need);

// True when the file system of strStagingParent is below its reserve already.
bool BelowReserve();

// Notes that a request was refused for lack of space: the body's later requests are not run.
void NoteLackOfSpace();
// True once a request was refused for lack of space, or when the file system of
// strStagingParent is below its reserve (after a request that failed).
bool LacksSpace();
