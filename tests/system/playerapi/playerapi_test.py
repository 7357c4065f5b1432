#!/usr/bin/env python3
"""Whole-program tests of the control library: several processes share the one control block.

Run inside the namespace sandbox:  playerapi_test.py PROBE SCENARIO
PROBE is the qovampapi_probe program; each scenario starts probes as separate processes.
"""
import os
import subprocess
import sys

PROBE = sys.argv[1]
SCENARIO = sys.argv[2]
TIMEOUT = 30          # seconds for any one probe run
SHM = "/dev/shm/QOVAMP_SHARED_MEMORY"
LOG = "/var/log/qx/QovAmp.log"

CMD_ENABLE, CMD_PLAY, CMD_STOP, CMD_CONFIG_CHANGED = 0, 2, 4, 9
ACTION_PLAY, ACTION_STOP, ACTION_NEXT, ACTION_NONE = 2, 3, 7, 255


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def probe(*args):
    """Runs one probe process to its end; its standard output."""
    done = subprocess.run([PROBE, *map(str, args)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    if done.returncode != 0:
        fail(f"probe {args}: status {done.returncode}: {done.stdout}{done.stderr}")
    return done.stdout.strip()


def fields(line):
    return {k: int(v) for k, v in (w.split("=") for w in line.split())}


def expect(what, got, want):
    if got != want:
        fail(f"{what}: got {got!r}, expected {want!r}")
    print(f"ok: {what}")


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
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def write_registry():
    os.makedirs("/etc/qx", exist_ok=True)
    with open("/etc/qx/registry.ini", "w") as f:
        f.write("[Services\\QovAmp\\Parameters]\nLogging = 15\nMaxChannels = 3\n")


def scenario_shared():
    """A write by one process is seen by the next: command posts, server-active flag."""
    expect("new block is inactive", fields(probe("show", 1))["serverActive"], 0)
    probe("active", 1)
    expect("serverActive seen by another process", fields(probe("show", 1))["serverActive"], 1)
    expect("post play", probe("post", 1, CMD_PLAY), "result=0")
    expect("action seen by another process", fields(probe("show", 1))["action"], ACTION_PLAY)
    expect("tick takes the byte", probe("take", 1), f"taken={ACTION_PLAY}")
    expect("byte freed", fields(probe("show", 1))["action"], ACTION_NONE)

    probe("songs", 2, 5)
    expect("post play track 0", probe("post", 2, CMD_PLAY, 0), "result=0")
    st = fields(probe("show", 2))
    expect("track: next-song byte", st["action"], ACTION_NEXT)
    expect("track: song before it", st["currentSong"], 4)

    expect("post config changed", probe("post", 2, CMD_CONFIG_CHANGED), "result=0")
    st = fields(probe("show", 2))
    expect("config changed: configState", st["configState"], 2)
    expect("config changed: byte still pending", st["action"], ACTION_NEXT)

    expect("channel 3 refused", probe("post", 3, CMD_PLAY), "result=87")
    probe("active", 0)
    expect("serverActive cleared", fields(probe("show", 0))["serverActive"], 0)
    if not any("QovAmpApi" in l and "Cmd Attempt" in l for l in log_lines()):
        fail("no 'Cmd Attempt' entry of module QovAmpApi in " + LOG)
    print("ok: library entries in the service's log")


def scenario_held():
    """While another process holds the semaphore a command posts nothing and still returns 0."""
    probe("take", 0)   # the byte is now ACTION_NONE
    holder = start_holder("hold")
    try:
        expect("post while held", probe("post", 0, CMD_STOP), "result=0")
        expect("nothing posted", fields(probe("show", 0))["action"], ACTION_NONE)
    finally:
        holder.stdin.close()
        holder.wait(timeout=TIMEOUT)
    if not any("Error: Timeout on Mutex" in l for l in log_lines()):
        fail("no timeout entry in " + LOG)
    print("ok: timeout logged")
    expect("post after the holder left", probe("post", 0, CMD_STOP), "result=0")
    expect("posted", fields(probe("show", 0))["action"], ACTION_STOP)


def scenario_dead_holder():
    """A process killed while it holds the semaphore does not stop the next command."""
    probe("take", 0)
    holder = start_holder("hold-and-die")
    holder.wait(timeout=TIMEOUT)
    expect("holder killed", holder.returncode, -9)
    expect("post after the holder died", probe("post", 0, CMD_ENABLE), "result=0")
    expect("posted", fields(probe("show", 0))["action"], 1)
    expect("and again", probe("post", 0, CMD_STOP), "result=0")
    expect("posted again", fields(probe("show", 0))["action"], ACTION_STOP)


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

if __name__ == "__main__":
    if SCENARIO not in SCENARIOS:
        fail("unknown scenario " + SCENARIO)
    write_registry()
    SCENARIOS[SCENARIO]()
    print("PASS: " + SCENARIO)
