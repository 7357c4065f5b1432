// Tessik: joins the SNMP master agent through the subagent kit and serves its MIB columns.
#include <cstdlib>
#include "tessik.h"

int main(int argc, char** argv) {
    process_subagent_command_line(argc, argv);
    InitIPCArrayUDS(&IPCfp);
    if (InitSubagent() == -1) {
        sr_dprintf(LOG_CLASS_ERROR, "InitSubagent failed\n");
        dlfprint(__LINE__, __FILE__);
        std::exit(1);
    }
    SubagentMainloop();
}
