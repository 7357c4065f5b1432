// The request intake of SonveyZekSupport: chooses the mode (POST body, query string or command
// line), writes the response header, decodes and cuts the requests and carries them out.
#pragma once

// Runs the program once; returns the exit status (zekstatus.h).
int SonveyMain(int argc, char* argv[]);

// True when the environment asks for a web run (REQUEST_METHOD "POST" in any letter case, or a
// QUERY_STRING, also an empty one); otherwise the words come from the command line.
bool IsWebRun();

// Reads a number as libc's atoi does (leading blanks, a sign, digits up to the first other
// character; none give 0), kept within the range of int.
int ReadLength(const char* text);
