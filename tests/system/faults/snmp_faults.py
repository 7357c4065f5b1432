#!/usr/bin/env python3
"""Fault injection around Tessik, inside the namespace sandbox: its master agent killed.

    snmp_faults.py TESSIK snmpd_killed

snmpd is killed with SIGKILL, so it neither closes its AgentX session nor removes its socket.
Tessik must log the loss, keep running, and join the next snmpd with all four columns again.
"""
import os
import signal
import sys
import time

from qxtest import check, wait_for
from tessiktest import DISCONNECTED, WAIT, get_each_column, run_scenarios

CONNECTED = "connected to master agent at "
# A second loss within this many seconds of the first ends Tessik by design; the kills stay apart.
QUICK_LOSS = 2.0


def kill_snmpd(env):
    env.snmpd.stop(signal.SIGKILL, 30)
    env.snmpd = None


def snmpd_killed(env):
    env.start_snmpd()
    env.start_tessik("-retry", "1", "-apwarn", "-aptrace")
    env.wait_registered()
    get_each_column(env)
    last_loss = None
    for round_number in (1, 2):
        if last_loss is not None:
            # Time passes on purpose: this loss must not count as quick after the last one.
            time.sleep(max(0.0, last_loss + QUICK_LOSS + 0.5 - time.monotonic()))
        kill_snmpd(env)
        last_loss = time.monotonic()
        check(os.path.exists(env.socket_path), "the killed snmpd left its socket behind")
        wait_for(lambda: env.tessik_text().count(DISCONNECTED) == round_number, WAIT,
                 "Tessik to log loss %d" % round_number)
        time.sleep(1.5)   # more than a retry interval with nobody listening
        check(env.sub.poll() is None, "Tessik keeps running after loss %d" % round_number)
        env.start_snmpd()
        env.wait_registered()
        check(env.tessik_text().count(CONNECTED) == round_number + 1,
              "Tessik joined the new snmpd (connection %d)" % (round_number + 1))
        get_each_column(env)
    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)
    check("InitSubagent failed" not in env.tessik_text() and "exiting" not in env.tessik_text(),
          "Tessik reported no failure")


if __name__ == "__main__":
    sys.exit(run_scenarios({"snmpd_killed": snmpd_killed}, sys.argv))
