/*
 * Removes a directory tree in process, opening each folder relative to its parent and never
 * following a symbolic link, and refuses to enter or remove anything whose mount differs from the
 * mount of the folder where the removal began. RemoveTreeAt finds that starting mount and checks
 * the top entry against it, then hands off to RemoveEntry. RemoveEntry recurses depth first: it
 * unlinks files, opens folders, checks each entry with the watch and the mount test, and then
 * removes the emptied folder. A Removal record carries the starting mount, the depth limit and the
 * watch unchanged through the whole recursion, and every entry that is kept is reported to the
 * watch and makes the result false.
 */
#include "zekremove.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zekdir.h"
#include "zekfd.h"

namespace {

// Per-call settings, passed by reference down every level and never changed.
struct Removal {
    uint64_t mount;        // the mount the removal began in
    int maxDepth;
    RemovalWatch* watch;
};

// Removes the entry name (known to lie on the removal's mount) of the folder parentFd.
bool RemoveEntry(const Removal& removal, int parentFd, const char* name, const std::string& path,
                 int depth)
{
    struct stat status;
    if (fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that has already gone counts as removed; any other stat error fails without a
        // report.
        return errno == ENOENT;
    }
    if (!S_ISDIR(status.st_mode)) {
        // The entry was stat'ed without following links, so a link is unlinked as a link. ENOENT
        // here means the entry vanished after the stat, which also counts as removed.
        if (unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) {
            return true;
        }
        removal.watch->FileKept(path);
        return false;
    }
    // The top entry has depth 0, so with maxDepth 100 a folder at depth 100 is kept along with
    // everything in it.
    if (depth >= removal.maxDepth) {
        removal.watch->TooDeep(path);
        return false;
    }
    // If the name has become a link since the fstatat, O_NOFOLLOW makes the open fail, and the
    // folder is kept without a report.
    const UniqueFd folder(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) {
        return false;
    }
    bool ok = true;
    ForEachEntry(folder.Get(), [&](const char* entry) -> const char* {
        if (!removal.watch->MayTouch(path, entry)) {
            ok = false;
            return nullptr;
        }
        const std::string entryPath = path + "/" + entry;
        const uint64_t mount = MountIdAt(folder.Get(), entry);
        // A zero mount id is treated as unknown and is kept, just like an entry on a foreign
        // mount.
        if (mount == 0 || mount != removal.mount) {
            // Neither removed nor entered: what is mounted there is not the tree's.
            removal.watch->MountKept(entryPath);
            ok = false;
            return nullptr;
        }
        // The recursion comes before "&& ok", so an earlier failure does not stop the removal of
        // later siblings.
        ok = RemoveEntry(removal, folder.Get(), entry, entryPath, depth + 1) && ok;
        return nullptr;
    });
    // The folder removal is tried even when something inside was kept; it then fails because the
    // folder is not empty, and the folder is reported as kept.
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        removal.watch->FolderKept(path);
        ok = false;
    }
    return ok;
}

// The mount where a removal begins: that of the folder the entry lies in.
uint64_t StartMount(int parentFd, const char* name)
{
    // The empty name makes the lookup apply to the folder open on parentFd itself.
    if (parentFd != AT_FDCWD) {
        return MountIdAt(parentFd, "");
    }
    // With AT_FDCWD, name is a path, and its folder is everything before the last slash:
    // "/srv/a/b" gives "/srv/a", "/a" gives "/", and "a" gives ".".
    const std::string full(name);
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
        return MountIdAt(AT_FDCWD, ".");
    }
    return MountIdAt(AT_FDCWD, slash == 0 ? "/" : full.substr(0, slash).c_str());
}

}  // namespace

bool RemoveTreeAt(int parentFd, const char* name, const char* path, int maxDepth,
                  RemovalWatch* watch)
{
    if (name == nullptr) {
        return false;
    }
    // The default watch, used when none is given, reports nothing and allows every entry; it lives
    // until the call ends.
    RemovalWatch silent;
    const std::string shown = path != nullptr ? path : name;
    const Removal removal = {StartMount(parentFd, name), maxDepth,
                             watch != nullptr ? watch : &silent};
    // The top entry's own mount: a zero with ENOENT means it is missing, which counts as success.
    const uint64_t mount = MountIdAt(parentFd, name);
    if (mount == 0) {
        return errno == ENOENT;
    }
    // A top entry that is itself a mount point, or whose starting mount is unknown, is kept
    // without being entered.
    if (removal.mount == 0 || mount != removal.mount) {
        removal.watch->MountKept(shown);
        return false;
    }
    return RemoveEntry(removal, parentFd, name, shown, 0);
}
