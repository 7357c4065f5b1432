/*
 * Measures the data tree and the disk before an import or export changes anything. Survey walks
 * the tree through ForEachEntry; it stops at the first entry on another mount and otherwise adds
 * up the tar size of headers and file data. SurveyDataTree then adds tar's end blocks and padding.
 * DiskSpaceOfVarQx and LeavesReserve compare a need against the configured reserve, and
 * lackedSpace remembers a refusal for the rest of the run.
 */
#include "zekdatatree.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "zekconfig.h"
#include "zekdir.h"
#include "zekfd.h"
#include "zekpaths.h"
#include "zekremove.h"

namespace {

enum : unsigned long long {
    TAR_BLOCK = 512,
    TAR_RECORD = 10240,   // tar pads the archive to whole records
};

unsigned long long RoundUp(unsigned long long bytes, unsigned long long unit)
{
    // For example, 1000 bytes in 512-byte blocks round up to 1024.
    return (bytes + unit - 1) / unit * unit;
}

void Survey(int fd, const std::string& path, uint64_t mount, int depth, TreeSurvey* survey)
{
    ForEachEntry(fd, [&](const char* name) -> const char* {
        const std::string entryPath = path + "/" + name;
        const uint64_t entryMount = MountIdAt(fd, name);
        struct stat status;
        if (entryMount == 0 || fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return nullptr;   // gone meanwhile, or not for this process to read: tar will say
        }
        if (entryMount != mount) {
            survey->mountPoint = entryPath;
            // The empty reason stops ForEachEntry at once; each caller's check of mountPoint after
            // its recursive call passes that stop up through every level.
            return "";
        }
        // Every member costs a header, including links and devices, but only regular files add
        // data.
        survey->archiveBytes += TAR_BLOCK;   // the member's header
        if (S_ISREG(status.st_mode)) {
            survey->archiveBytes += RoundUp(static_cast<unsigned long long>(status.st_size), TAR_BLOCK);
            return nullptr;
        }
        if (!S_ISDIR(status.st_mode)) {
            return nullptr;
        }
        // Deeper than a removal goes, or unreadable: not looked into (recursion stays bounded).
        const UniqueFd child(openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.Valid() || depth + 1 >= ZEK_REMOVE_MAX_DEPTH) {
            return nullptr;
        }
        Survey(child.Get(), entryPath, mount, depth + 1, survey);
        return survey->mountPoint.empty() ? nullptr : "";
    });
}

}  // namespace

TreeSurvey SurveyDataTree()
{
    TreeSurvey survey;
    const UniqueFd tree(open(strDataTreeDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree.Valid()) {
        return survey;
    }
    Survey(tree.Get(), strDataTreeDir, MountIdAt(tree.Get(), ""), 0, &survey);
    // Two blocks of zeros end the archive, padded to a whole record.
    survey.archiveBytes = RoundUp(survey.archiveBytes + 2 * TAR_BLOCK, TAR_RECORD);
    return survey;
}

DiskSpace DiskSpaceOfVarQx()
{
    DiskSpace space;
    struct statvfs fs;
    if (statvfs(strStagingParent, &fs) != 0 || fs.f_blocks == 0) {
        return space;
    }
    const unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    space.known = true;
    space.freeBytes = static_cast<unsigned long long>(fs.f_bavail) * unit;
    // Dividing by 100 before multiplying keeps the product small. For example, 1,000,000 blocks of
    // 4096 bytes at 10% give 409,600,000 bytes.
    space.reserveBytes =
        static_cast<unsigned long long>(fs.f_blocks) * unit / 100 * Config().diskReservePercent;
    return space;
}

bool LeavesReserve(const DiskSpace& space, unsigned long long need)
{
    // The first test keeps the unsigned subtraction from wrapping. With 500 bytes free, a reserve
    // of 100 and a need of 450, only 50 would be left, so the answer is false.
    return !space.known || (space.freeBytes >= need && space.freeBytes - need >= space.reserveBytes);
}

bool BelowReserve()
{
    return !LeavesReserve(DiskSpaceOfVarQx(), 0);
}

namespace {

bool lackedSpace = false;

}  // namespace

void NoteLackOfSpace()
{
    lackedSpace = true;
}

bool LacksSpace()
{
    return lackedSpace || BelowReserve();
}
