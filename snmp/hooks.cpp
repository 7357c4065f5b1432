// Start-up and shutdown hooks: Tessik keeps no state, so neither has work to do.
#include "tessik.h"

int k_initialize(void) {
    return 1;
}

int k_terminate(void) {
    return 1;
}
