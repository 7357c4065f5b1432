// The program's own configuration file (zekpaths.h: strConfigFile), read once per run. Lines are
// "Name = value"; blank lines and lines whose first character other than a blank is "#" or ";"
// are passed by, and names match without regard to letter case.
#pragma once
#include <cstdio>
#include <string>

enum {
    ZEK_SCRIPT_TIME_LIMIT_DEFAULT = 180,   // seconds a restore script may run, unless configured
    ZEK_SCRIPT_TIME_LIMIT_MAX = 86400,     // the longest that may be configured (seconds)
    ZEK_CONFIG_MAX_BYTES = 65536,          // a longer file is not read
    ZEK_DISK_RESERVE_DEFAULT = 10,         // percent of /var/qx's file system left free
    ZEK_DISK_RESERVE_MAX = 90,             // the most that may be configured (percent)
    ZEK_GROUP_NAME_MAX = 32,               // longest group name that may be configured
};
// The group that may read the archives an export makes, unless configured: the web server's.
inline constexpr char strArchiveGroupDefault[] = "www-data";

// The settings, with their defaults.
struct ZekConfig {
    int restoreScriptTimeLimit = ZEK_SCRIPT_TIME_LIMIT_DEFAULT;   // RestoreScriptTimeLimit, seconds
    // DiskReserve, percent: an import or export that would leave less of the file system of
    // /var/qx free is refused.
    int diskReservePercent = ZEK_DISK_RESERVE_DEFAULT;
    // ArchiveGroup: besides root, only this group may read an archive (mode 0640).
    std::string archiveGroup = strArchiveGroupDefault;
};

// Reads settings from text (the file's content); a line that is not understood is reported on
// complaints (prefixed with where, and its line number) and changes nothing.
void ParseConfig(const char* text, const char* where, FILE* complaints, ZekConfig* config);

// Reads the configuration file at path. A missing file gives the defaults; so does a file that is
// a link, not a regular file, longer than ZEK_CONFIG_MAX_BYTES, or that others than root (or this
// process's user) own or may write, with a complaint.
ZekConfig ReadConfig(const char* path, FILE* complaints);

// The program's settings: the configuration file read at the first call, its complaints on
// standard error (the web server's error log).
const ZekConfig& Config();
