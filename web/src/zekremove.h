// The one removal of trees that the program makes (staging folders, the old data tree, session
// folders, the age sweep): in process, never following a symbolic link, and never leaving the
// mount where it began.
#pragma once
#include <string>

// What a removal reports and passes by; the default reports nothing and passes nothing by.
class RemovalWatch {
public:
    virtual ~RemovalWatch() = default;
    // Before the entry name of the folder at folderPath is touched: false passes it by.
    virtual bool MayTouch(const std::string& folderPath, const char* name)
    {
        (void)folderPath;
        (void)name;
        return true;
    }
    // A folder at the depth limit, kept with all it holds.
    virtual void TooDeep(const std::string& path) { (void)path; }
    // A file, or a folder (emptied as far as it could be), that could not be removed.
    virtual void FileKept(const std::string& path) { (void)path; }
    virtual void FolderKept(const std::string& path) { (void)path; }
    // An entry on another mount than the folder the removal began in (a file system or a bind
    // mount put there): kept, with all it holds.
    virtual void MountKept(const std::string& path) { (void)path; }
};

enum { ZEK_REMOVE_MAX_DEPTH = 100 };   // folder levels a removal goes down by default

// Removes the entry name of the folder open on parentFd (AT_FDCWD with a full path), with all
// that lies below it; a symbolic link is removed as a link. path names the entry in the texts of
// watch (nullptr: name). A folder at depth maxDepth or deeper (the entry has depth 0) is kept, and
// so is every entry on another mount than parentFd's, with what lies below it. A missing entry is
// no failure. Returns false when anything was kept.
bool RemoveTreeAt(int parentFd, const char* name, const char* path = nullptr,
                  int maxDepth = ZEK_REMOVE_MAX_DEPTH, RemovalWatch* watch = nullptr);
