// Import and export commands: the word test, the dispatch table and its four handlers, and the
// usage text.
#pragma once
#include "qxtypes.h"

// Object word: "Sonvey" (any letter case) selects the player's data.
enum ObjClass { OC_Music = 0, OC_Unknown = 1 };
enum Operation { OP_Export = 0, OP_Import = 1 };

// A command handler: takes a word count and a word list, returns a status (zekstatus.h).
typedef int (*Handler)(int argc, char* argv[]);

// Handlers indexed by ObjClass, then by Operation.
extern const Handler FunctionTable[2][2];

// Archive file name of the current command (at most 99 characters, terminated).
extern char szFileName[100];

// Tests the three words (archive file, "import" or "export", object), keeps the file name and
// runs the handler. Returns the handler's status, or 1 (with the usage text) for another number
// of words or another operation word, or 1 for a file name of 100 characters or more.
int ParseCommand(int argc, char* argv[]);

// Writes the usage text to pOutputStream, each line prefixed "<p> " in web mode.
void PrintUsage();

// Archives the player's data tree into szFileName with tar (zekexport.h), holding the lock of
// imports and exports. 0; 3 when there is nothing to archive, the tree is a link or holds a mount
// point, the archive would leave less than the disk reserve free, the scratch file cannot be used
// or tar fails (an earlier szFileName is then kept); 4 when the lock could not be had.
int ExportMusicData(int argc, char* argv[]);
// Under the lock: after a check of the data tree's place, its mounts and the disk reserve,
// copies, checks and extracts the archive szFileName into a staging folder, then
// stops the application, swaps the new tree into place and starts the application again. 0; 3
// when the import failed or was refused (the old data is kept); 4 when the lock could not be had;
// 5 when the start script failed or the worker that ran the scripts was killed.
int ImportMusicData(int argc, char* argv[]);
// Refusals for an object other than "Sonvey": 1 for an export, 6 for an import.
int ExportUnknownThing(int argc, char* argv[]);
int ImportUnknownThing(int argc, char* argv[]);
