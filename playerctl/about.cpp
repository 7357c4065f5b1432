// The usage text of qovampctl.
#include <cstdio>

#include "qovampctl.h"

void about(const char* programName) {
    const char* name = programName != nullptr ? programName : "qovampctl";
    printf("NAME\n");
    printf("     %s - Query/Control the QovAmp Service\n", name);
    printf("SYNOPSIS\n");
    printf("     %s: [OPTIONS] <chanId>\n", name);
    printf("DESCRIPTION\n");
    printf("     Query the designated channel\n\n");
    printf("        -qS,     status\n");
    printf("        -qR,     RTP parameters\n");
    printf("     Control the QovAmp Service\n\n");
    printf("        -cD,      disable the designated channel\n");
    printf("        -cE,      enable the designated channel\n");
    printf("        -cp,      pause the audio stream\n");
    printf("        -cP<tid>, play the audio stream (optional trackId)\n");
    printf("        -cS,      stop the audio stream\n");
    printf("        -csF,     skip forward 1 song\n");
    printf("        -csB,     skip backward 1 song\n");
    printf("        -cX,      flag changed in the playlist\n");
    printf("        -cz,      remove the shared object (DEBUG USE ONLY)\n");
}
