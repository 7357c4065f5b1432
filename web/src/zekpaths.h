// Fixed paths and texts of SonveyZekSupport, gathered here so that no other file spells them.
#pragma once

// Sandbox base directory of the session directories, without a trailing separator.
inline constexpr char strZekSandbox[] = "/var/qx/cplcfg";
// Joins a directory path and an entry name; unmangle also writes its first character for "-".
inline constexpr char strSeparator[] = "/";
// The player's data tree, which export archives and import rewrites.
inline constexpr char strDataTree[] = "/var/qx/QovAmp/";
// The player's audio directory (no trailing "/", so that it is never reached through a link),
// emptied (but for names beginning ".") before an import extracts.
inline constexpr char strAudioDir[] = "/var/qx/QovAmp/AudioData";
// Every archive member name begins with this: the data tree without its leading "/".
inline constexpr char strMemberPrefix[] = "var/qx/QovAmp/";
// The controller's restore scripts: the first stops the application, the second starts it.
inline constexpr char strPreRestoreScript[] = "/qx/bin/sonveyPreRestore.sh";
inline constexpr char strPostRestoreScript[] = "/qx/bin/sonveyPostRestore.sh";
// Scratch file in the working directory; receives the standard output of tar and the scripts.
inline constexpr char strScratchFile[] = "test";
// GNU tar, run with an argument vector (never through a shell).
inline constexpr char strTarProgram[] = "/bin/tar";
