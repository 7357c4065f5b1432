// SonveyZekSupport: exports and imports the player's data tree, as a CGI program or from a shell.
#include "zekworld.h"

int main(int argc, char* argv[])
{
    return SonveyProgramMain(argc, argv);
}
