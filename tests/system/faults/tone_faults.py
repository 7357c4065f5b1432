#!/usr/bin/env python3
"""Fault injection around Beldrin, inside the namespace sandbox.

    tone_faults.py BELDRIN ZRVSIM SCENARIO

Each scenario breaks one thing the tone server depends on (its log folder, its registry, the
media-services manager in the middle of the start-up chain) and checks that it keeps running or
ends as it should, says so, and sends or loses nothing it should not.
"""
import signal
import sys
import time

import beldrintest
from beldrintest import (
    ID_LEVEL2, ID_OTHER, NOT_SENT, THREE_CHANNELS, TONE_IDS, Beldrin, Zrvsim, chain_requests, check_entry,
    check_event, configured_blocks, dump_log, find_entries, held_at_exit, log_entries, media_block,
    stayed_channels, tone_frames, without_blocks, write_registry)
from logfaults import FAULT_NAMES, LogFault
from qxtest import REGISTRY, check, malformed_lines, read_text, run_scenarios, wait_for
from registryfaults import UNREADABLE_REGISTRIES, registry_reports

TIMEOUT = 20
LOG_ERROR_TEXT = b"\n Error in Qxu Logging"
TERMINATED = "ZRV terminated connection\r\n"
NO_ADDRESS = "Channel [%d] - Cannot send message - no client address"


def stop_cleanly(beldrin):
    code = beldrin.stop(signal.SIGTERM)
    beldrin.check_no_sanitizer_report()
    check(code == 0, "exit status %s, expected 0; log:\n%s" % (code, dump_log()))
    check_event("Beldrin Terminating", 258)


def wait_chain_done(zrv, channels, paging):
    """Waits until zrvsim has answered every registration of a whole start-up chain."""
    wanted = tone_frames(0, channels, paging)
    wait_for(lambda: zrv.fump() == wanted and
             sum(line.startswith("sent tone-answer") for line in zrv.lines()) == len(channels),
             TIMEOUT, "the start-up chain to end with the registrations answered")


# ---- the log folder ----------------------------------------------------------------------------

def log_folder(beldrin_bin, zrvsim_bin, fault_name):
    """With QX_LOG_DIR unusable Beldrin runs its whole chain, saying "Error in Qxu Logging" for
    each lost entry; once the folder is repaired (or after a late fault, at once) the shutdown's
    entries reach the file, and every deregistration is sent."""
    fault = LogFault(fault_name, "Beldrin.log")
    reason = fault.set_up()
    print("log folder fault %s: an append fails with %s" % (fault_name, reason))
    beldrintest.LOG_FILE = fault.log_path
    write_registry({"Logging": 16, "PageSpkr": 1}, THREE_CHANNELS)
    zrv = Zrvsim(zrvsim_bin, ["--tn", "1=0x4321"])
    beldrin = Beldrin(beldrin_bin, env={"QX_LOG_DIR": fault.folder})
    try:
        wait_chain_done(zrv, (0, 1, 2), 1)
        check(beldrin.proc.poll() is None, "Beldrin ended")
        fault.strike()
        fault.repair()
        code = beldrin.stop(signal.SIGTERM)
        beldrin.check_no_sanitizer_report()
        check(code == 0, "exit status %s, expected 0" % code)
        log = read_text(fault.log_path)
        check(log, "nothing reached %s after the repair" % fault.log_path)
        check(log.endswith("\n") and not malformed_lines(log),
              "lines of the log that are no entry: %r" % malformed_lines(log)[:5])
        check_event("Beldrin Terminating", 258)
        check(zrv.fump()[4:] == tone_frames(1, (0, 1, 2), 1),
              "frames at shutdown:\n%s" % "\n".join(f.hex(" ") for f in zrv.fump()[4:]))
        check_entry("Disconnected from ZRV", ID_OTHER, count=1)
        lost = beldrin.out.count(LOG_ERROR_TEXT)
        check(lost >= (0 if fault.late else 10) and beldrin.out == LOG_ERROR_TEXT * lost,
              "standard output %r" % beldrin.out[:200])
        print("%d entries lost while the folder was broken" % lost)
        check(beldrin.err == b"", "standard error %r" % beldrin.err)
    finally:
        beldrin.kill()
        zrv.stop()


# ---- the registry ------------------------------------------------------------------------------

def registry_unreadable(beldrin_bin, zrvsim_bin, kind):
    """Without a readable registry no channel is enabled and the defaults apply (Logging 2, no
    paging channel): Beldrin connects, opens its signalling channel, asks for no media channel,
    runs, and ends with 0; the file is reported once on standard error."""
    path, make, reason = UNREADABLE_REGISTRIES[kind]
    make(path)
    zrv = Zrvsim(zrvsim_bin)
    beldrin = Beldrin(beldrin_bin, env={"QX_REGISTRY": path})
    try:
        wanted = chain_requests((), None)
        wait_for(lambda: zrv.requests() == wanted, TIMEOUT, "the chain without media channels")
        check_event("Beldrin Starting\r", 257)
        time.sleep(0.5)  # time passes on purpose: nothing more may be asked in it
        check(zrv.requests() == wanted, "requests after the chain: %s" % zrv.requests()[len(wanted):])
        check(beldrin.proc.poll() is None, "Beldrin ended")
        stop_cleanly(beldrin)
        check(zrv.fump() == [], "frames sent without an enabled channel: %s" % zrv.fump())
        check(not [e for e in log_entries() if e.id == ID_OTHER], "entries above level 2 without a Logging value")
        expected = ["registry: %s: cannot be read: %s" % (path, reason)]
        reports = registry_reports(beldrin.err.decode(errors="replace"), "Beldrin")
        check(reports == expected, "reports %s, expected %s" % (reports, expected))
    finally:
        beldrin.kill()
        zrv.stop()


GARBLED_REGISTRY = [
    b"[Services\\Beldrin\\Parameters]",
    b"Logging = verbose",                    # 2: not a number: Logging stays 2
    b"PageSpkr = one",                       # 3: not a number: no paging channel
    b"[Services\\Beldrin\\Parameters\\00]",
    b"start = 1",
    b"[Services\\Beldrin\\Parameters\\01",  # 6: section line cut short: channel 1 stays off
    b"start = 1",
    b"[Services\\Beldrin\\Parameters\\02]",
    b"start = 2",
    b"ListenPort = 30x0",                    # 10: not a number: the default port
    b"SourcePort = 3002",
    b"Payload = 0x",                         # 12: not a number: the default payload
    b"Fpp = 2",
    b"ToneId = 9",
    b"junk\x01line",                         # 15: no "="
]
GARBLED_REPORTS = [  # in the order of the file's lines
    'registry: /etc/qx/registry.ini:2: value "Logging" is not a number',
    'registry: /etc/qx/registry.ini:3: value "PageSpkr" is not a number',
    "registry: /etc/qx/registry.ini:6: section line is not [key path]",
    'registry: /etc/qx/registry.ini:10: value "ListenPort" is not a number',
    'registry: /etc/qx/registry.ini:12: value "Payload" is not a number',
    "registry: /etc/qx/registry.ini:15: line is not Name = value",
]


def registry_garbled(beldrin_bin, zrvsim_bin):
    """Damaged lines make their values absent, each reported once naming file and line, in the
    order of the file: channel 1 stays off, channel 2 gets the default listen port and payload
    beside its sound values, and no paging speaker is switched."""
    with open(REGISTRY, "wb") as f:
        f.write(b"\n".join(GARBLED_REGISTRY) + b"\n")
    zrv = Zrvsim(zrvsim_bin)
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_chain_done(zrv, (0, 2), None)
        check(without_blocks(zrv.requests()) == chain_requests((0, 2), None),
              "requests:\n%s" % "\n".join(zrv.requests()))
        block = configured_blocks(zrv)[2]
        expected = media_block(2, 2220, "0.0.0.0", 3002, 2)
        expected = expected[:20] + block[20:24] + expected[24:]
        check(block == expected, "channel 2 block %s, expected %s" % (block.hex(), expected.hex()))
        stop_cleanly(beldrin)
        check(zrv.fump() == tone_frames(0, (0, 2), None) + tone_frames(1, (0, 2), None),
              "frames: %s" % [f.hex() for f in zrv.fump()])
        check(not [e for e in log_entries() if e.id == ID_OTHER], "entries above level 2: Logging did not stay 2")
        reports = registry_reports(beldrin.err.decode(errors="replace"), "Beldrin")
        check(reports == GARBLED_REPORTS,
              "registry reports:\n%s\nexpected:\n%s" % ("\n".join(reports), "\n".join(GARBLED_REPORTS)))
    finally:
        beldrin.kill()
        zrv.stop()


# ---- the media-services manager vanishing --------------------------------------------------

def check_loss_then_stop(beldrin, zrv):
    """After the loss: one entry, no reconnection, nothing more sent; SIGTERM ends Beldrin, which
    sends nothing and names each tone that reached the switch as possibly still registered (not
    deregistered: no FUMP channel), with exit status 1 when there is one and 0 otherwise."""
    wait_for(lambda: find_entries(TERMINATED, ID_LEVEL2), TIMEOUT, "the loss to be logged")
    time.sleep(0.5)  # time passes on purpose: Beldrin must not end in it
    check(beldrin.proc.poll() is None, "Beldrin ended after the loss of the connection")
    requests = len(zrv.requests())
    reached = held_at_exit(zrv)
    code = beldrin.stop(signal.SIGTERM)
    beldrin.check_no_sanitizer_report()
    check_event("Beldrin Terminating", 258)
    stayed = stayed_channels()
    check({TONE_IDS[c] for c in stayed} <= reached,
          "named as still registered: channels %s; the switch got tones %s" % (stayed, sorted(reached)))
    for c in stayed:
        check_entry(NOT_SENT % (c, TONE_IDS[c]), ID_LEVEL2, count=1)
    check(code == (1 if stayed else 0), "exit status %s with channels %s left; log:\n%s" % (code, stayed, dump_log()))
    for c in (0, 1, 2):
        check(not find_entries(NO_ADDRESS % c), "channel %d: a send was tried without a connection" % c)
    check_entry(TERMINATED, ID_LEVEL2, count=1)
    check(len(zrv.requests()) == requests, "requests reached zrvsim after the loss: %s" % zrv.requests()[requests:])
    check(zrv.lines().count("connected") == 1, "Beldrin connected again")
    return stayed


# Requests zrvsim answers before it drops the connection (the connect not counted): 1 the
# configuration query, 2 the signalling channel, 3 the client address, 4 the receive filter, 5-7
# the media channels, 8-10 their queries, 11-13 their configurations, 14-17 the registrations.
DROP_POINTS = (2, 3, 4, 6, 9, 12, 15)


def zrv_drop_after(beldrin_bin, zrvsim_bin, count):
    """zrvsim closes the connection after its count-th request."""
    write_registry({"Logging": 16, "PageSpkr": 1}, THREE_CHANNELS)
    zrv = Zrvsim(zrvsim_bin, ["--tn", "1=0x4321", "--drop-after", str(count)])
    beldrin = Beldrin(beldrin_bin)
    try:
        stayed = check_loss_then_stop(beldrin, zrv)
        # Up to the 13th request no registration has gone out; from the 15th on the first two have.
        check(stayed == ([] if count <= 13 else [0, 1]), "channels named as still registered: %s" % stayed)
        check("dropped after %d requests" % count in zrv.lines(), "zrvsim did not drop the connection")
        check(len(zrv.requests()) == count + 1, "%d requests reached zrvsim, expected %d"
              % (len(zrv.requests()), count + 1))
    finally:
        beldrin.kill()
        zrv.stop()


def zrv_drop_after_first(beldrin_bin, zrvsim_bin):
    """A drop right after the configuration query leaves the main thread's signalling-channel
    request without an answer: Beldrin ends with that request's result after event 770."""
    write_registry({"Logging": 16, "PageSpkr": 1}, THREE_CHANNELS)
    zrv = Zrvsim(zrvsim_bin, ["--drop-after", "1"])
    beldrin = Beldrin(beldrin_bin)
    try:
        code = beldrin.wait_exit(TIMEOUT)
        beldrin.check_no_sanitizer_report()
        check(code != 0, "Beldrin ended with 0 after a failed signalling-channel request")
        check_event("Sonvey Error: IP Gateway - unable to open the FUMP channel. Service shutting down.", 770)
        check(not find_entries("Beldrin Terminating"), "the normal shutdown ran after the failure")
        check(zrv.requests() == ["connect version=1", "config-query context=0"], "requests: %s" % zrv.requests())
        print("the signalling-channel request failed: exit status %d" % code)
    finally:
        beldrin.kill()
        zrv.stop()


KILL_POINTS = ("sig-open", "client-address", "media-query", "data-send")


def zrv_killed(beldrin_bin, zrvsim_bin, request):
    """zrvsim is killed with SIGKILL while the answer to `request` is still outstanding."""
    write_registry({"Logging": 16, "PageSpkr": 1}, THREE_CHANNELS)
    zrv = Zrvsim(zrvsim_bin, ["--tn", "1=0x4321", "--delay", "%s:600000" % request])
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_for(lambda: any(r.startswith(request + " ") for r in zrv.requests()), TIMEOUT,
                 "Beldrin to send %s" % request)
        zrv.proc.kill()
        zrv.proc.wait(10)
        stayed = check_loss_then_stop(beldrin, zrv)
        if request != "data-send":
            check(stayed == [], "channels named as still registered: %s" % stayed)
    finally:
        beldrin.kill()
        zrv.stop()


SCENARIOS = {"registry_garbled": registry_garbled, "zrv_drop_after_1": zrv_drop_after_first}
for _name in FAULT_NAMES:
    SCENARIOS["log_folder_" + _name] = (lambda n: lambda b, z: log_folder(b, z, n))(_name)
for _kind in UNREADABLE_REGISTRIES:
    SCENARIOS["registry_" + _kind] = (lambda k: lambda b, z: registry_unreadable(b, z, k))(_kind)
for _count in DROP_POINTS:
    SCENARIOS["zrv_drop_after_%d" % _count] = (lambda n: lambda b, z: zrv_drop_after(b, z, n))(_count)
for _request in KILL_POINTS:
    SCENARIOS["zrv_killed_at_" + _request.replace("-", "_")] = (
        lambda r: lambda b, z: zrv_killed(b, z, r))(_request)

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
