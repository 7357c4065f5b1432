// Entry of qovampctl.
#include "qovampctl.h"
#include "qxushared/qxushared.h"

int main(int argc, char** argv) {
    // The tool writes only to standard output: the registry layer's reports stay unwritten.
    QxuRegistryKeepReports();
    return qovampctlRun(argc, argv);
}
