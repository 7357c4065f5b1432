// A plain net-snmp AgentX subagent, as other packages on the machine ship them: it joins the master
// agent through net-snmp's default socket (/var/agentx/master) and serves one read-only integer,
// .1.3.6.1.4.1.99.12.90.1.0 = 42, until it is killed.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

int main() {
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    // Try the master again every second, so that a start before snmpd's is no failure.
    init_agent("plain_subagent");
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 1);
    static const oid PLAIN_OID[] = {1, 3, 6, 1, 4, 1, 99, 12, 90, 1, 0};
    static long value = 42;
    if (netsnmp_register_read_only_long_instance("plainValue", PLAIN_OID, OID_LENGTH(PLAIN_OID), &value,
                                                 nullptr) != MIB_REGISTERED_OK) {
        return 1;
    }
    init_snmp("plain_subagent");
    for (;;) {
        agent_check_and_process(1);
    }
}
