// QovAmp: the music-on-hold player service. It takes no command-line arguments.
#include "service.h"

int main() { return QovAmpMain(); }
