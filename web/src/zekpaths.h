// Fixed paths and names of SonveyZekSupport: every file, folder and program the code opens, makes,
// removes or runs is named by these constants. Only fixed texts of the answer (the usage text and
// a few refusals, e.g. "member outside \"var/qx/QovAmp/\"") spell a path in their own words.
#pragma once

// Sandbox base directory of the session directories, without a trailing separator.
inline constexpr char strZekSandbox[] = "/var/qx/cplcfg";
// Joins a directory path and an entry name; unmangle also writes its first character for "-".
inline constexpr char strSeparator[] = "/";
// The player's data tree, which export archives and import rewrites (swapped as a whole).
inline constexpr char strDataTreeDir[] = "/var/qx/QovAmp";
// Name of the audio directory in the data tree; an import keeps only its entries beginning ".".
inline constexpr char strAudioDirName[] = "AudioData";
// Folder of an import's staging folders, beside the data tree so that the swap is one rename.
inline constexpr char strStagingParent[] = "/var/qx";
// Name prefix of a staging folder (a leftover of a killed run is removed by the next import).
inline constexpr char strStagingPrefix[] = ".QovAmp-import.";
// Root-only folder of the program: its working folder in web mode and the lock file.
inline constexpr char strWorkDir[] = "/var/qx/sonvey";
// Lock file held by every import, export and clean-up for its whole run.
inline constexpr char strLockFile[] = "/var/qx/sonvey/lock";
// Exists from just before an import's stop script until its start script has been run: a run
// that takes the lock and finds it starts the application that a cut-off import left stopped.
inline constexpr char strStoppedRecord[] = "/var/qx/sonvey/stopped";
// The program's own configuration (zekconfig.h).
inline constexpr char strConfigFile[] = "/etc/qx/sonvey.conf";
// Every archive member name begins with this: the data tree without its leading "/".
inline constexpr char strMemberPrefix[] = "var/qx/QovAmp/";
// The controller's restore scripts: the first stops the application, the second starts it.
inline constexpr char strPreRestoreScript[] = "/qx/bin/sonveyPreRestore.sh";
inline constexpr char strPostRestoreScript[] = "/qx/bin/sonveyPostRestore.sh";
// Scratch file in the working directory; receives the standard output of tar and the scripts.
inline constexpr char strScratchFile[] = "test";
// GNU tar, run with an argument vector (never through a shell).
inline constexpr char strTarProgram[] = "/bin/tar";
