// The program's own configuration file (zekpaths.h: strConfigFile), read once per run. Lines are
// "Name = value"; blank lines and lines whose first character other than a blank is "#" or ";"
// are passed by, and names match without regard to letter case.
#pragma once
#include <cstdio>

enum {
    ZEK_SCRIPT_TIME_LIMIT_DEFAULT = 180,   // seconds a restore script may run, unless configured
    ZEK_SCRIPT_TIME_LIMIT_MAX = 86400,     // the longest that may be configured (seconds)
    ZEK_CONFIG_MAX_BYTES = 65536,          // a longer file is not read
};

// The settings, with their defaults.
struct ZekConfig {
    int restoreScriptTimeLimit = ZEK_SCRIPT_TIME_LIMIT_DEFAULT;   // RestoreScriptTimeLimit, seconds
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
