// InitSubagent: set-up with the program's own registration list.
#include "subagent/subagent.h"

int InitSubagent(void) {
    return InitSubagentWithOidList(OidList);
}
