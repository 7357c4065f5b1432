// The program as installed: a web run first puts its own process in order, whoever started it.
#pragma once

// Runs the program (SonveyMain). In web mode it first opens a missing standard descriptor on
// /dev/null, closes every other inherited descriptor, sets the file-creation mask 022 and moves
// into its root-only working folder, so that neither a web server nor the caller of a set-user-id
// install decides where its files go or with which modes. When that folder cannot be used, it
// answers so and returns 1.
int SonveyProgramMain(int argc, char* argv[]);
