// Entry of qovampctl.
#include "qovampctl.h"

int main(int argc, char** argv) {
    return qovampctlRun(argc, argv);
}
