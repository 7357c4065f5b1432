#!/usr/bin/env python3
"""Fault injection around Tessik, inside the namespace sandbox: its master agent killed, its trace
log on a full file system.

    snmp_faults.py TESSIK SCENARIO

snmpd is killed with SIGKILL, so it neither closes its AgentX session nor removes its socket.
Tessik must log the loss, keep running, and join the next snmpd with all four columns again.
"""
import os
import re
import signal
import sys
import time

import qxtest
from logfaults import OLD_ENTRY, LogFault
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


def trace_log_full(env, fault_name, kept):
    """The trace log on a full file system: the messages are lost, whole (a piece the file took is
    taken back), and Tessik says so once on standard error; once there is room again they reach
    the file."""
    fault = LogFault(fault_name, "Tessik.log")
    fault.set_up()
    env.tessik_env["QX_LOG_DIR"] = fault.folder
    env.start_snmpd()
    env.start_tessik("-log_tracefile", "-apall", "-retry", "1")
    env.wait_registered()
    kill_snmpd(env)
    env.start_snmpd()
    env.wait_registered()
    expected = ("Tessik: cannot write to the log file %s (No space left on device): messages it "
                "cannot take are lost (said once)\n" % fault.log_path)
    check(env.tessik_text() == expected, "one line on standard error (%r)" % env.tessik_text())
    fault.repair()
    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)
    text = qxtest.read_text(fault.log_path)
    check(text.startswith(kept) and text.endswith("Tessik: SIGTERM or SIGINT, exiting\n"),
          "with room again the messages reach the file (%r)" % text[-300:])
    # Short messages may have fitted in the last block meanwhile; no piece of a long one did.
    whole = re.compile(r"(Tessik: .*|    at [a-z_]+\.cpp:[0-9]+)\n")
    pieces = [line for line in text[len(kept):].splitlines(True) if not whole.fullmatch(line)]
    check(pieces == [], "only whole messages in the file (%r)" % pieces)


SCENARIOS = {
    "snmpd_killed": snmpd_killed,
    "trace_log_full": lambda env: trace_log_full(env, "full", ""),
    "trace_log_full_mid_line": lambda env: trace_log_full(
        env, "full_mid_line", OLD_ENTRY.decode() * ((4096 - 40) // len(OLD_ENTRY))),
}


if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
