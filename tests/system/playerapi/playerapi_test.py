#!/usr/bin/env python3
"""Whole-program tests of the control library: several processes share the one control block.

Run inside the namespace sandbox:  playerapi_test.py PROBE SCENARIO
PROBE is the qovampapi_probe program; each scenario starts probes as separate processes.
"""
import os
import subprocess
import sys

import qxtest
from qxplayer import BLOCK_PATH as SHM, LOG_FILE as LOG
from qxtest import equal, fail

PROBE = None          # the probe program, from the command line
TIMEOUT = 30          # seconds for any one probe run

CMD_ENABLE, CMD_PLAY, CMD_STOP, CMD_CONFIG_CHANGED = 0, 2, 4, 9
ACTION_PLAY, ACTION_STOP, ACTION_NEXT, ACTION_NONE = 2, 3, 7, 255


def probe(*args):
    """Runs one probe process to its end; its standard output."""
    done = subprocess.run([PROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    if done.returncode != 0:
        fail(f"probe {args}: status {done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout.strip()


def fields(line):
    return {k: int(v) for k, v in (w.split("=") for w in line.split())}


def start_holder(mode):
    """Starts a probe that holds the semaphore; returns once it says so."""
    holder = subprocess.Popen([PROBE, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    line = holder.stdout.readline().strip()
    if line != "held":
        holder.kill()
        fail(f"{mode}: {line!r}")
    return holder


def log_lines():
    return qxtest.read_text(LOG).splitlines()


def scenario_shared():
    """A write by one process is seen by the next: command posts, server-active flag."""
    equal(fields(probe("show", 1))["serverActive"], 0, "new block is inactive")
    probe("active", 1)
    equal(fields(probe("show", 1))["serverActive"], 1, "serverActive seen by another process")
    equal(probe("post", 1, CMD_PLAY), "result=0", "post play")
    equal(fields(probe("show", 1))["action"], ACTION_PLAY, "action seen by another process")
    equal(probe("take", 1), f"taken={ACTION_PLAY}", "tick takes the byte")
    equal(fields(probe("show", 1))["action"], ACTION_NONE, "byte freed")

    probe("songs", 2, 5)
    equal(probe("post", 2, CMD_PLAY, 0), "result=0", "post play track 0")
    st = fields(probe("show", 2))
    equal(st["action"], ACTION_NEXT, "track: next-song byte")
    equal(st["currentSong"], 4, "track: song before it")

    equal(probe("post", 2, CMD_CONFIG_CHANGED), "result=0", "post config changed")
    st = fields(probe("show", 2))
    equal(st["configState"], 2, "config changed: configState")
    equal(st["action"], ACTION_NEXT, "config changed: byte still pending")

    equal(probe("post", 3, CMD_PLAY), "result=87", "channel 3 refused")
    probe("active", 0)
    equal(fields(probe("show", 0))["serverActive"], 0, "serverActive cleared")
    if not any("QovAmpApi" in l and "Cmd Attempt" in l for l in log_lines()):
        fail("no 'Cmd Attempt' entry of module QovAmpApi in " + LOG)
    print("ok: library entries in the service's log")


def scenario_held():
    """While another process holds the semaphore a command posts nothing and still returns 0."""
    probe("take", 0)   # the byte is now ACTION_NONE
    holder = start_holder("hold")
    try:
        equal(probe("post", 0, CMD_STOP), "result=0", "post while held")
        equal(fields(probe("show", 0))["action"], ACTION_NONE, "nothing posted")
    finally:
        holder.stdin.close()
        holder.wait(timeout=TIMEOUT)
    if not any("Error: Timeout on Mutex" in l for l in log_lines()):
        fail("no timeout entry in " + LOG)
    print("ok: timeout logged")
    equal(probe("post", 0, CMD_STOP), "result=0", "post after the holder left")
    equal(fields(probe("show", 0))["action"], ACTION_STOP, "posted")


def scenario_dead_holder():
    """A process killed while it holds the semaphore does not stop the next command."""
    probe("take", 0)
    holder = start_holder("hold-and-die")
    holder.wait(timeout=TIMEOUT)
    equal(holder.returncode, -9, "holder killed")
    equal(probe("post", 0, CMD_ENABLE), "result=0", "post after the holder died")
    equal(fields(probe("show", 0))["action"], 1, "posted")
    equal(probe("post", 0, CMD_STOP), "result=0", "and again")
    equal(fields(probe("show", 0))["action"], ACTION_STOP, "posted again")


def scenario_clean():
    """Detach and removal: the object is gone and the removal is logged."""
    probe("show", 0)
    if not os.path.exists(SHM):
        fail(SHM + " not created")
    probe("clean")
    if os.path.exists(SHM):
        fail(SHM + " still there after clean")
    if not any("QovAmpApi" in l and "Successfully deallocated the Shared Memory" in l
               for l in log_lines()):
        fail("removal not logged")
    print("ok: block removed and logged")


SCENARIOS = {
    "shared": scenario_shared,
    "held": scenario_held,
    "dead_holder": scenario_dead_holder,
    "clean": scenario_clean,
}

def with_probe(scenario):
    """The scenario as run_scenarios calls it: with the probe's path, on a fresh registry."""
    def run(probe_path):
        global PROBE
        PROBE = probe_path
        qxtest.write_registry("QovAmp", {"Logging": 15, "MaxChannels": 3})
        scenario()
    return run


if __name__ == "__main__":
    sys.exit(qxtest.run_scenarios({name: with_probe(fn) for name, fn in SCENARIOS.items()}, sys.argv))
