// In-process removal of the audio directory's entries before an import extracts its archive.
#pragma once

// Removes every entry of the audio directory whose name does not begin with ".", with all that
// lies below it, never following a symbolic link (a link is removed as a link). A missing audio
// directory, a file in its place, or one without such entries, is no failure. Returns 0 on success, otherwise the
// wait status that "rm -rf" would have given (exit code 1).
int RemoveAudioEntries();
