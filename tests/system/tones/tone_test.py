#!/usr/bin/env python3
"""Whole-program tests of the tone server Beldrin against zrvsim, run inside the namespace sandbox.

    tone_test.py BELDRIN_BINARY ZRVSIM_BINARY SCENARIO

zrvsim plays the media-services manager and the switch; its log shows every request and every FUMP
frame that Beldrin sent, and Beldrin's own log file shows what it made of the answers.
"""
import contextlib
import grp
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from beldrintest import (
    EXIT_SECOND_INSTANCE, ID_LEVEL2, ID_OTHER, LOG_FILE, NOT_SENT, STAYED, THREE_CHANNELS, TNS, TONE_IDS,
    Beldrin, Zrvsim, chain_requests, check_entry, check_event, configured_blocks, dump_log,
    find_entries, held_at_exit, log_entries, media_block, speaker_frame, stayed_channels, tone_frame,
    tone_frames, without_blocks, write_registry)
import qxtest
from qxtest import check, fail, run_scenarios, thread_waits_in, wait_for

ZRV_ADDRESS = "10.9.8.7"
TIMEOUT = 20

REGISTER_TEXTS = {
    0: ("Channel [%d] - Rx TONE_REGISTER ACK ToneId=%d", ID_OTHER),
    1: ("Channel [%d] - Rx TONE_REGISTER NACK - Invalid TN", ID_LEVEL2),
    2: ("Channel [%d] - Rx TONE_REGISTER NACK - Invalid ToneId", ID_LEVEL2),
    3: ("Channel [%d] - Rx TONE_REGISTER NACK - Restricted ToneId", ID_LEVEL2),
    4: ("Channel [%d] - Rx TONE_REGISTER NACK - ToneId (%d) already registered", ID_LEVEL2),
    5: ("Channel [%d] - Rx TONE_REGISTER NACK - Already registered", ID_LEVEL2),
}


def register_text(channel, tone_id, code):
    if code in REGISTER_TEXTS:
        form, ident = REGISTER_TEXTS[code]
        args = (channel, tone_id) if form.count("%d") == 2 else (channel,)
        return form % args, ident
    return "Channel [%d] - Rx TONE_REGISTER NACK 0x%x" % (channel, code), ID_LEVEL2


def wait_registered(channel, tone_id, code=0):
    text, ident = register_text(channel, tone_id, code)
    wait_for(lambda: find_entries(text, ident), TIMEOUT, "the answer to channel %d's registration" % channel)


def check_clean_end(beldrin, code=0):
    check(code == 0, "exit status %s, expected 0; log:\n%s" % (code, dump_log()))
    check_event("Beldrin Terminating", 258)
    check(beldrin.err == b"", "Beldrin wrote to standard error: %r" % beldrin.err)


# ---- scenarios ---------------------------------------------------------------------------------

def full_chain(beldrin_bin, zrvsim_bin):
    """Three channels, paging speaker on channel 1, under the service manager: the requests and
    FUMP frames in order, the media blocks byte for byte, every registration answer code logged as
    its own text; SIGTERM deregisters every tone the switch did not refuse (codes 1 to 4) and
    switches the speaker off before the close."""
    for codes in ((0, 1, 2), (3, 4, 5), (6, 0, 255)):
        write_registry({"Logging": 16, "PageSpkr": 1}, THREE_CHANNELS)
        if os.path.exists("/var/log/qx/Beldrin.log"):
            os.unlink("/var/log/qx/Beldrin.log")
        acks = []
        for c, code in enumerate(codes):
            acks += ["--ack", "%d=%d" % (TONE_IDS[c], code)]
        zrv = Zrvsim(zrvsim_bin, ["--address", ZRV_ADDRESS, "--tn", "1=0x4321"] + acks)
        beldrin = Beldrin(beldrin_bin)
        try:
            for c in (0, 1, 2):
                wait_registered(c, TONE_IDS[c], codes[c])
            check(without_blocks(zrv.requests()) == chain_requests((0, 1, 2), 1),
                  "requests:\n%s" % "\n".join(zrv.requests()))
            check(zrv.fump() == tone_frames(0, (0, 1, 2), 1),
                  "frames at start-up:\n%s" % "\n".join(f.hex(" ") for f in zrv.fump()))
            # The default source address is the own address as it stood when main read the channel:
            # the host name's, or zrvsim's once its configuration response was handled.
            blocks = configured_blocks(zrv)
            for c, expected in ((0, media_block(2, 2216, ZRV_ADDRESS, 2218, 3)),
                                (1, media_block(0, 3000, "10.1.1.1", 3002, 2)),
                                (2, media_block(2, 2220, ZRV_ADDRESS, 2222, 3))):
                got = blocks[c]
                if c != 1:
                    expected = expected[:20] + got[20:24] + expected[24:]
                check(got == expected, "channel %d block %s, expected %s" % (c, got.hex(), expected.hex()))
            for c in (0, 1, 2):
                text, ident = register_text(c, TONE_IDS[c], codes[c])
                check_entry(text, ident, count=1)
            # A received answer is dumped in hex (Logging above 15), blank after each byte.
            answer = "72 11 04 03 C0 00 FF FF 02 01 01 47 02 00 12 00 %02X " % codes[0]
            check_entry(answer, ID_OTHER, count=1)
            check_entry("Client address: LAD 0102, STNX 0304", ID_OTHER, count=1)

            code = beldrin.stop(signal.SIGTERM)
            check_clean_end(beldrin, code)
            frames = zrv.fump()
            expected = []
            for c in (0, 1, 2):
                if codes[c] not in (1, 2, 3, 4):
                    expected.append(tone_frame(1, TONE_IDS[c], TNS[c]))
                if c == 1:
                    expected.append(speaker_frame(0))
            check(frames[4:] == expected,
                  "frames at shutdown:\n%s" % "\n".join(f.hex(" ") for f in frames[4:]))
            wait_for(lambda: "disconnected" in zrv.lines(), TIMEOUT, "the close of the connection")
            lines = zrv.lines()
            check(lines.index("disconnected") > max(i for i, l in enumerate(lines) if l.startswith("fump ")),
                  "the connection was closed before the last frame")
            check_entry("Disconnected from ZRV", ID_OTHER, count=1)
        finally:
            beldrin.kill()
            zrv.stop()


def config_query_refused(beldrin_bin, zrvsim_bin):
    """20 refused configuration queries: one level-2 text and start-up goes on with the address
    from the host name; refused 19 times, the 20th try gets through."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    zrv = Zrvsim(zrvsim_bin, ["--address", ZRV_ADDRESS, "--refuse", "config-query:5"])
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_registered(0, 0)
        reqs = zrv.lines()
        queries = [l for l in reqs if l.startswith("config-query ")]
        check(queries == ["config-query context=0 -> refuse 5"] * 20, "queries:\n%s" % "\n".join(queries))
        check_entry("VyrConfigurationQuery Problem in getting IPAddress 5.", ID_LEVEL2, count=1)
        check(not find_entries("ZRV Config Query completed"), "a refused query was logged as completed")
        check(without_blocks(zrv.requests())[21:] == chain_requests((0,), None)[2:],
              "requests after the queries:\n%s" % "\n".join(zrv.requests()[21:]))
        block = configured_blocks(zrv)[0]
        check(block[20:24] != bytes([10, 9, 8, 7]), "the block holds an address zrvsim never sent")
        code = beldrin.stop(signal.SIGTERM)
        check_clean_end(beldrin, code)
    finally:
        beldrin.kill()
        zrv.stop()

    os.unlink("/var/log/qx/Beldrin.log")
    zrv = Zrvsim(zrvsim_bin, ["--address", ZRV_ADDRESS, "--refuse", "config-query:5:19"])
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_registered(0, 0)
        queries = [l for l in zrv.lines() if l.startswith("config-query ")]
        check(queries == ["config-query context=0 -> refuse 5"] * 19 + ["config-query context=0 -> accept"],
              "queries:\n%s" % "\n".join(queries))
        check(not find_entries("VyrConfigurationQuery Problem in getting IPAddress 5."),
              "the problem was logged although the 20th try was accepted")
        check_entry("ZRV Config Query completed", ID_OTHER, count=1)
        check_entry("IP address from VyrApi is %x\r " % struct.unpack("=I", bytes([10, 9, 8, 7]))[0], ID_OTHER,
                    count=1)
        code = beldrin.stop(signal.SIGTERM)
        check_clean_end(beldrin, code)
    finally:
        beldrin.kill()
        zrv.stop()


def connection_refused(beldrin_bin, zrvsim_bin):
    """A connection that zrvsim refuses ends Beldrin with the refusal's code; with no manager at
    all, with the library's connect failure (1225, seen as 1225 & 255)."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    # A code whose low byte is 0 would read as a clean end (and systemd would not restart the
    # unit): it ends with 1.
    for args, expected in ((["--refuse", "connect:5"], 5), (["--refuse", "connect:256"], 1), (None, 1225 & 0xFF)):
        if os.path.exists("/var/log/qx/Beldrin.log"):
            os.unlink("/var/log/qx/Beldrin.log")
        zrv = Zrvsim(zrvsim_bin, args) if args is not None else None
        beldrin = Beldrin(beldrin_bin)
        try:
            code = beldrin.wait_exit(TIMEOUT)
            check(code == expected, "exit status %s, expected %d" % (code, expected))
            check_event("Beldrin Starting\r", 257)
            check_event("Sonvey Error: IP Gateway - initialization failure. Service shutting down.", 769)
            check(not find_entries("Connected to ZRV"), "\"Connected to ZRV\" after a failed connection")
            if zrv:
                check(zrv.requests() == ["connect version=1"], "requests: %s" % zrv.requests())
        finally:
            beldrin.kill()
            if zrv:
                zrv.stop()


@contextlib.contextmanager
def manager_taking_no_connection():
    """A manager that listens on ZRV's socket but takes no connection (hung), its queue of waiting
    connections full."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    waiting = []
    try:
        listener.bind("/run/qx/zrv.sock")
        listener.listen(0)
        while True:
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.setblocking(False)
            try:
                client.connect("/run/qx/zrv.sock")
            except BlockingIOError:
                client.close()
                break
            waiting.append(client)
        yield
    finally:
        for client in waiting:
            client.close()
        listener.close()
        os.unlink("/run/qx/zrv.sock")


def manager_takes_no_connection(beldrin_bin, zrvsim_bin):
    """A manager that takes no connection: the connect gives up within the acknowledgement timeout
    (1460, seen as 180), so a stop asked for meanwhile ends in time too."""
    del zrvsim_bin
    write_registry({"Logging": 16}, {0: {"start": 1}})
    with manager_taking_no_connection():
        beldrin = Beldrin(beldrin_bin)
        try:
            wait_for(lambda: thread_waits_in(beldrin.proc.pid, "unix_wait_for_peer"), TIMEOUT,
                     "Beldrin to wait in its connect")
            started = time.monotonic()
            code = beldrin.stop(signal.SIGTERM, timeout=30)
            took = time.monotonic() - started
            check(code == 1460 & 0xFF, "exit status %s, expected %d" % (code, 1460 & 0xFF))
            check(took < 8, "the stop took %.1f s" % took)
            check_event("Sonvey Error: IP Gateway - initialization failure. Service shutting down.", 769)
            check_entry("System error code 1460 (0x5B4)", ID_LEVEL2, count=1)
        finally:
            beldrin.kill()


def sig_channel_refused(beldrin_bin, zrvsim_bin):
    """A refused signalling channel ends Beldrin with the refusal's code (1 for a code whose low
    byte is 0), after closing the connection; no media channel is asked for."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    for refusal, expected in ((31, 31), (512, 1)):
        if os.path.exists("/var/log/qx/Beldrin.log"):
            os.unlink("/var/log/qx/Beldrin.log")
        zrv = Zrvsim(zrvsim_bin, ["--refuse", "sig-open:%d" % refusal])
        beldrin = Beldrin(beldrin_bin)
        try:
            code = beldrin.wait_exit(TIMEOUT)
            check(code == expected, "refused with %d: exit status %s, expected %d" % (refusal, code, expected))
            check_event("Sonvey Error: IP Gateway - unable to open the FUMP channel. Service shutting down.", 770)
            check_entry("System error code %d (0x%X)" % (refusal, refusal), ID_LEVEL2, count=1)
            check(not find_entries("Beldrin Terminating"), "the normal shutdown ran after the failure")
            wait_for(lambda: "disconnected" in zrv.lines(), TIMEOUT, "the close of the connection")
            check(zrv.requests() == ["connect version=1", "config-query context=0", "sig-open context=0 reserved=0"],
                  "requests: %s" % zrv.requests())
        finally:
            beldrin.kill()
            zrv.stop()


def connection_dropped(beldrin_bin, zrvsim_bin):
    """zrvsim drops the connection after the registrations: Beldrin logs the loss and runs on; at
    shutdown nothing is sent, each tone is named as not deregistered and possibly still registered,
    and it ends with 1."""
    write_registry({"Logging": 16, "PageSpkr": 1}, THREE_CHANNELS)
    zrv = Zrvsim(zrvsim_bin, ["--tn", "1=0x4321", "--after", "data-send#4:drop"])
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_for(lambda: find_entries("ZRV terminated connection\r\n", ID_LEVEL2), TIMEOUT, "the loss to be logged")
        time.sleep(0.5)  # time passes on purpose: Beldrin must not end in it
        check(beldrin.proc.poll() is None, "Beldrin ended after the loss of the connection")
        code = beldrin.stop(signal.SIGTERM)
        check(code == 1, "exit status %s, expected 1; log:\n%s" % (code, dump_log()))
        check_event("Beldrin Terminating", 258)
        for c in (0, 1, 2):
            check_entry(NOT_SENT % (c, TONE_IDS[c]), ID_LEVEL2, count=1)
            check_entry(STAYED % (c, TONE_IDS[c]), ID_LEVEL2, count=1)
        check(zrv.fump() == tone_frames(0, (0, 1, 2), 1), "frames: %s" % [f.hex() for f in zrv.fump()])
        check_entry("ZRV terminated connection\r\n", ID_LEVEL2, count=1)
    finally:
        beldrin.kill()
        zrv.stop()


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""  # already gone


def stop_with_sigtstp(beldrin):
    """SIGTSTP, once the handler is in place: the handlers are installed right after the
    signalling-channel request, so a signal that came before them stopped the process; it is
    continued and the signal sent again."""
    for _ in range(5):
        beldrin.proc.send_signal(signal.SIGTSTP)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and beldrin.proc.poll() is None:
            if process_state(beldrin.proc.pid) == "T":
                beldrin.proc.send_signal(signal.SIGCONT)
                wait_for(lambda: process_state(beldrin.proc.pid) != "T", TIMEOUT, "Beldrin to go on")
                break
            time.sleep(0.05)
        if beldrin.proc.poll() is not None:
            return beldrin.wait_exit()
    fail("SIGTSTP did not end Beldrin")


def plain_process_sigtstp(beldrin_bin, zrvsim_bin):
    """Refused by the service manager, Beldrin runs as a plain process; SIGTSTP ends it like
    SIGTERM: deregistration and speaker off, then exit 0."""
    write_registry({"Logging": 16, "PageSpkr": 0}, {0: {"start": 1}})
    zrv = Zrvsim(zrvsim_bin)
    beldrin = Beldrin(beldrin_bin, plain=True)
    try:
        wait_registered(0, 0)
        code = stop_with_sigtstp(beldrin)
        check_clean_end(beldrin, code)
        check(zrv.fump() == tone_frames(0, (0,), 0) + tone_frames(1, (0,), 0),
              "frames: %s" % [f.hex() for f in zrv.fump()])
    finally:
        beldrin.kill()
        zrv.stop()


def second_instance(beldrin_bin, zrvsim_bin):
    """A second Beldrin while the first runs prints its message and ends with 1242 (seen as 218),
    touching neither the manager nor the log."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    zrv = Zrvsim(zrvsim_bin)
    first = Beldrin(beldrin_bin)
    second = None
    try:
        wait_registered(0, 0)
        entries = len(log_entries())
        second = Beldrin(beldrin_bin)
        code = second.wait_exit(TIMEOUT)
        check(code == EXIT_SECOND_INSTANCE, "exit status %s, expected %d" % (code, EXIT_SECOND_INSTANCE))
        check(second.out == b"Another instance of Beldrin is running\n", "standard output %r" % second.out)
        check(len(log_entries()) == entries, "the second instance logged: %s" % log_entries()[entries:])
        check(zrv.lines().count("connected") == 1, "the second instance connected to the manager")
        check(first.proc.poll() is None, "the first instance ended")
        code = first.stop(signal.SIGTERM)
        check_clean_end(first, code)
    finally:
        first.kill()
        if second:
            second.kill()
        zrv.stop()


def close_and_foreign_data(beldrin_bin, zrvsim_bin):
    """Signalling data on a foreign handle is refused and logged; ZRV's close of the signalling
    channel is logged at the default level as trouble, and the stop sends nothing on handle 0: it
    names the tone it could not deregister and ends with 1."""
    write_registry({}, {0: {"start": 1}})   # the default level, 2
    zrv = Zrvsim(zrvsim_bin, ["--after", "sig-configure:data=9/72100403", "--after", "data-send:close"])
    beldrin = Beldrin(beldrin_bin)
    try:
        closed = "Channel [FUMP] - ZRV closed the FUMP channel: no tone can be registered or deregistered"
        wait_for(lambda: find_entries(closed, ID_LEVEL2), TIMEOUT, "the close to be logged")
        check_entry("Channel [FUMP] - Unexpected signaling channel data has been received", ID_LEVEL2, count=1)
        code = beldrin.stop(signal.SIGTERM)
        check(code == 1, "exit status %s, expected 1; log:\n%s" % (code, dump_log()))
        check_event("Beldrin Terminating", 258)
        check_entry(NOT_SENT % (0, 0), ID_LEVEL2, count=1)
        check_entry(STAYED % (0, 0), ID_LEVEL2, count=1)
        sent = [r for r in zrv.requests() if r.startswith("data-send")]
        check(sent == ["data-send context=0 channel=1 length=16"], "data sends: %s" % sent)
        check(beldrin.err == b"", "Beldrin wrote to standard error: %r" % beldrin.err)
    finally:
        beldrin.kill()
        zrv.stop()


def stderr_lines(beldrin):
    return [line for line in beldrin.err.decode(errors="replace").split("\n") if line]


@contextlib.contextmanager
def three_channels_registered(beldrin_bin, zrvsim_bin, zrv_args):
    """Beldrin with THREE_CHANNELS (paging speaker on channel 1) against zrvsim with `zrv_args`,
    handed over once every registration is answered; both are ended afterwards."""
    write_registry({"Logging": 16, "PageSpkr": 1}, THREE_CHANNELS)
    zrv = Zrvsim(zrvsim_bin, ["--tn", "1=0x4321"] + zrv_args)
    beldrin = Beldrin(beldrin_bin)
    try:
        for c in (0, 1, 2):
            wait_registered(c, TONE_IDS[c])
        yield zrv, beldrin
    finally:
        beldrin.kill()
        zrv.stop()


def flood_before_response(beldrin_bin, zrvsim_bin):
    """A flood of signalling data queued in front of the acknowledgements of the media-channel
    requests that the filter response's handler makes: each request is taken as zrvsim accepted it,
    every channel's chain runs to its registration, and the flood beyond the library's bound is
    dropped, said once on standard error."""
    flood = ["--after", "sig-configure:flood=3000"]
    with three_channels_registered(beldrin_bin, zrvsim_bin, flood) as (zrv, beldrin):
        for c in (0, 1, 2):
            for text in ("Channel [%d] - Unable to open MEDIA channel",
                         "Channel [%d] - Unable to Query Media channel"):
                check(not find_entries(text % c), "%r although zrvsim accepted it" % (text % c))
        check(without_blocks(zrv.requests()) == chain_requests((0, 1, 2), 1),
              "requests:\n%s" % "\n".join(zrv.requests()))
        code = beldrin.stop(signal.SIGTERM)
        check(code == 0, "exit status %s, expected 0; log:\n%s" % (code, dump_log()))
        check_event("Beldrin Terminating", 258)
        check(zrv.fump()[4:] == tone_frames(1, (0, 1, 2), 1),
              "frames at shutdown:\n%s" % "\n".join(f.hex(" ") for f in zrv.fump()[4:]))
        err = stderr_lines(beldrin)
        check(len(err) == 2 and "dropping messages until it catches up" in err[0] and
              err[1].startswith("vyrapi: dropped ") and err[1].endswith(" messages while the callback was behind"),
              "standard error: %r" % err)


def short_client_address(beldrin_bin, zrvsim_bin):
    """Client-address responses shorter than their message (a LAD without its STNX, no data at
    all) are malformed: each is passed over, the first said on standard error and the second
    counted (written when the connection ends), and the client address stays, so the deregistrations at shutdown are sent with it."""
    short = ["--after", "data-send#1:response=0x1031/0506", "--after", "data-send#2:response=0x1031/"]
    with three_channels_registered(beldrin_bin, zrvsim_bin, short) as (zrv, beldrin):
        wait_for(lambda: sum(line.startswith("sent response id=4145 ") for line in zrv.lines()) == 2, TIMEOUT,
                 "zrvsim to send both short responses")
        # zrvsim sent both ahead of channel 2's registration answer, which Beldrin has taken: the
        # stream is read in order, so both were taken before it.
        lines = zrv.lines()
        shorts = [i for i, line in enumerate(lines) if line.startswith("sent response id=4145 ")]
        answers = [i for i, line in enumerate(lines) if line.startswith("sent tone-answer ")]
        check(answers and shorts[-1] < answers[-1],
              "a short response came after the last registration answer:\n%s" % "\n".join(lines))
        check(without_blocks(zrv.requests()) == chain_requests((0, 1, 2), 1),
              "requests:\n%s" % "\n".join(zrv.requests()))
        code = beldrin.stop(signal.SIGTERM)
        check(code == 0, "exit status %s, expected 0; log:\n%s" % (code, dump_log()))
        addresses = [e.text for e in log_entries() if e.text.startswith("Client address:")]
        check(addresses == ["Client address: LAD 0102, STNX 0304"], "client addresses logged: %s" % addresses)
        check(zrv.fump()[4:] == tone_frames(1, (0, 1, 2), 1),
              "frames at shutdown:\n%s" % "\n".join(f.hex(" ") for f in zrv.fump()[4:]))
        check(not [e for e in log_entries() if "no client address" in e.text], "a send lacked the client address")
        err = stderr_lines(beldrin)
        check(err == ["vyrapi: dropped a malformed frame (op 0x0202, 20 bytes, error 6)",
                      "vyrapi: dropped 1 more malformed frames"],
              "standard error: %r" % err)


def check_later_frames_failed():
    """Once the teardown's first frame (channel 0's) has failed by the time limit, every later one
    of THREE_CHANNELS (channel 1's two, channel 2's one) fails at once, the connection being lost
    (1168), or, once the loss has been handled, is not even tried (no FUMP channel, or no client
    address)."""
    for c, frames in ((1, 2), (2, 1)):
        failed = len(find_entries("Channel [%d] - Tx message failed" % c, ID_LEVEL2))
        unsent = len(find_entries("Channel [%d] - Cannot send message - no client address" % c, ID_LEVEL2))
        not_sent = len(find_entries(NOT_SENT % (c, TONE_IDS[c]), ID_LEVEL2))
        check(failed + unsent == frames or not_sent == 1,
              "channel %d: %d failed and %d unsent frames, expected %d" % (c, failed, unsent, frames))


def check_stop_left(beldrin, code, channels):
    """The stop ended with 1, naming (at least) `channels` as possibly still registered."""
    check(code == 1, "exit status %s, expected 1; log:\n%s" % (code, dump_log()))
    check_event("Beldrin Terminating", 258)
    stayed = stayed_channels()
    check(set(channels) <= set(stayed), "named as left: %s, expected %s" % (stayed, channels))


def hung_manager(beldrin_bin, zrvsim_bin):
    """zrvsim stops reading and answering after the registrations. At the stop, the first
    deregistration waits out the acknowledgement timeout (1460); the library then counts the
    connection as lost and every later frame fails at once, so the stop takes one timeout, not one
    per frame. No tone was deregistered: the status is 1 and each is named."""
    hang = ["--after", "data-send#4:hang"]
    with three_channels_registered(beldrin_bin, zrvsim_bin, hang) as (zrv, beldrin):
        wait_for(lambda: "hung" in zrv.lines(), TIMEOUT, "zrvsim to hang")
        started = time.monotonic()
        code = beldrin.stop(signal.SIGTERM)
        took = time.monotonic() - started
        check_stop_left(beldrin, code, (0, 1, 2))
        check(took < 9, "the stop took %.1f s with one 5 s acknowledgement timeout" % took)
        check_entry("Channel [0] - Tx message failed", ID_LEVEL2, count=1)
        check_entry("System error code 1460 (0x5B4)", ID_LEVEL2, count=1)
        check_later_frames_failed()
        check(len(find_entries("ZRV terminated connection\r\n", ID_LEVEL2)) <= 1, "the loss was logged twice")


def stop_within(beldrin, seconds, expected=0):
    """SIGTERM; checks that Beldrin ended with `expected` within `seconds` (the unit's
    TimeoutStopSec is 15) after its whole shutdown."""
    started = time.monotonic()
    code = beldrin.stop(signal.SIGTERM, timeout=30)
    took = time.monotonic() - started
    print("the stop took %.1f s" % took)
    beldrin.check_no_sanitizer_report()
    check(code == expected, "exit status %s, expected %d; log:\n%s" % (code, expected, dump_log()))
    check_event("Beldrin Terminating", 258)
    check(took < seconds, "the stop took %.1f s, more than %d s" % (took, seconds))


def teardown_frames_tried(frames):
    """Checks that each frame of the teardown was tried: sent (its Tx entry), or found without a
    client address once the library had given the connection up."""
    tried = [e.text for e in log_entries() if " Cmd=0x01" in e.text or "Tx PageSpkr Request Mode=0" in e.text]
    unsent = find_entries("Channel [0] - Cannot send message - no client address", ID_LEVEL2)
    check(len(tried) + len(unsent) >= frames, "%d of %d frames of the teardown tried: %s"
          % (len(tried) + len(unsent), frames, tried))


def deaf_manager(beldrin_bin, zrvsim_bin):
    """zrvsim goes on acknowledging and answering but stops taking what Beldrin sends off the
    socket, and sends 1000 media-configuration responses nobody asked for: they register nothing,
    so no frame follows them, and the stop (whose deregistration zrvsim still answers) is clean
    and well inside the unit's 15 s."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    if os.path.exists(LOG_FILE):
        os.unlink(LOG_FILE)
    zrv = Zrvsim(zrvsim_bin, ["--after", "data-send:deaf", "--after", "data-send:response=0x1024//1000"])
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_registered(0, 0)
        wait_for(lambda: "vyrapi: dropped a response 0x1024" in beldrin.stderr(), TIMEOUT, "the responses")
        time.sleep(0.5)  # time passes on purpose: no frame may follow the rest of them in it
        sends = [line for line in zrv.lines() if line.startswith("data-send ")]
        check(len(sends) == 1, "frames after the responses nobody asked for: %s" % sends[1:5])
        stop_within(beldrin, 10)
        check(zrv.fump() == tone_frames(0, (0,), None) + tone_frames(1, (0,), None),
              "frames: %s" % [f.hex() for f in zrv.fump()])
    finally:
        beldrin.kill()
        zrv.stop()


def late_acknowledgements(beldrin_bin, zrvsim_bin):
    """A slow but live manager: after the registrations zrvsim acknowledges each request 4.5 s
    late, inside the 5 s acknowledgement timeout. The stop's four frames share one 5 s deadline,
    so the stop takes about that, not 4 x 4.5 s; channels 1 and 2 stay registered, status 1."""
    with three_channels_registered(beldrin_bin, zrvsim_bin, ["--after", "data-send#4:slow-ack=4500"]) as (zrv, beldrin):
        wait_for(lambda: "acknowledging 4500 ms late" in zrv.lines(), TIMEOUT, "zrvsim to slow down")
        stop_within(beldrin, 11, expected=1)
        check(set(stayed_channels()) >= {1, 2}, "named as left: %s" % stayed_channels())
        teardown = [r for r in zrv.requests() if r.startswith("data-send")][4:]
        check(1 <= len(teardown) <= 2, "frames of the teardown that reached zrvsim: %s" % teardown)
        check_entry("Channel [0] - Tx Tone Admin Request ToneId=0 Tn=0x1200 Cmd=0x01", ID_OTHER, count=1)
        check_entry("System error code 1460 (0x5B4)", ID_LEVEL2, count=1)
        check_later_frames_failed()


def stop_during_slow_refusals(beldrin_bin, zrvsim_bin):
    """A slow manager that refuses the configuration queries, each acknowledgement 1 s late: the
    20 tries would take 22 s. A stop asked for meanwhile gives what start-up still sends one 5 s
    limit: the tries go on until it has passed, which gives the connection up, so the rest of the
    start-up fails at once and Beldrin ends through its signalling-channel failure path in about
    7 s."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    zrv = Zrvsim(zrvsim_bin, ["--ack-delay", "1000", "--refuse", "config-query:5"])
    beldrin = Beldrin(beldrin_bin)
    try:
        queries = lambda: [l for l in zrv.lines() if l.startswith("config-query ")]
        wait_for(lambda: len(queries()) >= 2, TIMEOUT, "the configuration queries to be tried")
        started = time.monotonic()
        code = beldrin.stop(signal.SIGTERM, timeout=40)
        took = time.monotonic() - started
        print("the stop took %.1f s after %d queries" % (took, len(queries())))
        check(took < 11, "the stop took %.1f s" % took)
        check(code == 1168 & 0xFF, "exit status %s, expected %d; log:\n%s" % (code, 1168 & 0xFF, dump_log()))
        check(len(queries()) < 20, "all 20 queries were sent")
        check_entry("VyrConfigurationQuery Problem in getting IPAddress 1168.", ID_LEVEL2, count=1)
        check_event("Sonvey Error: IP Gateway - unable to open the FUMP channel. Service shutting down.", 770)
        check_entry("System error code 1168 (0x490)", ID_LEVEL2, count=1)
    finally:
        beldrin.kill()
        zrv.stop()


def garbage_with_stderr_unread(beldrin_bin, zrvsim_bin):
    """20000 frames Beldrin cannot decode, with its standard error a pipe that nobody reads: one
    line for the first, one with the count when the connection ends; the thread that reads the
    manager never waits on standard error, so the deregistration at the stop is acknowledged and
    the stop is clean."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    zrv = Zrvsim(zrvsim_bin, ["--after", "data-send:garbage=20000"])
    beldrin = Beldrin(beldrin_bin, unread=("stderr",))
    try:
        wait_registered(0, 0)
        wait_for(lambda: "sent garbage count=20000" in zrv.lines(), TIMEOUT, "zrvsim to send the garbage")
        # The stop's acknowledgement comes behind the garbage: Beldrin reads all of it to get there.
        started = time.monotonic()
        code = beldrin.stop(signal.SIGTERM, timeout=30)
        took = time.monotonic() - started
        check(code == 0, "exit status %s, expected 0; log:\n%s" % (code, dump_log()))
        check(took < 10, "the stop took %.1f s" % took)
        check_event("Beldrin Terminating", 258)
        check(zrv.fump() == tone_frames(0, (0,), None) + tone_frames(1, (0,), None),
              "frames: %s" % [f.hex() for f in zrv.fump()])
        check(not find_entries("Channel [0] - Tx message failed"), "the deregistration failed")
        err = stderr_lines(beldrin)
        check(err == ["vyrapi: dropped a malformed frame (op 0x7F7F, 6 bytes, error 3)",
                      "vyrapi: dropped 19999 more malformed frames"], "standard error: %r" % err[:5])
    finally:
        beldrin.kill()
        zrv.stop()


def log_refused_with_stdout_full(beldrin_bin, zrvsim_bin):
    """A member of the log folder's group puts a link where Beldrin.log was, so every entry fails,
    and Beldrin's standard output, where each failure is said, is a full pipe that nobody reads:
    the stop still ends at once, with every deregistration sent (by the main thread) and answered
    (in the callback, which the close waits for), and nothing written into the full pipe."""
    write_registry({"Logging": 16, "PageSpkr": 0}, {0: {"start": 1}})
    zrv = Zrvsim(zrvsim_bin)
    beldrin = Beldrin(beldrin_bin, unread=("stdout",))
    try:
        wait_registered(0, 0)
        os.unlink(LOG_FILE)
        os.symlink("/run/qx/elsewhere.log", LOG_FILE)
        filled = beldrin.pipes["stdout"].fill()
        started = time.monotonic()
        code = beldrin.stop(signal.SIGTERM, timeout=30)
        took = time.monotonic() - started
        check(code == 0, "exit status %s, expected 0" % code)
        check(took < 5, "the stop took %.1f s" % took)
        check(zrv.fump() == tone_frames(0, (0,), 0) + tone_frames(1, (0,), 0),
              "frames: %s" % [f.hex() for f in zrv.fump()])
        check(sum(line.startswith("sent tone-answer") for line in zrv.lines()) == 2,
              "answers sent: %s" % [l for l in zrv.lines() if l.startswith("sent ")])
        check(beldrin.out == b"." * filled, "standard output beyond the %d bytes that filled it: %r"
              % (filled, beldrin.out[filled:filled + 100]))
        check(not os.path.exists("/run/qx/elsewhere.log"), "an entry went through the link")
        check(beldrin.err == b"", "standard error %r" % beldrin.err)
    finally:
        beldrin.kill()
        zrv.stop()


def own_address():
    """The address Beldrin learns from the host name, as 4 bytes (zeros when there is none)."""
    try:
        return socket.inet_aton(socket.gethostbyname(socket.gethostname()))
    except OSError:
        return bytes(4)


def failed_responses_without_data(beldrin_bin, zrvsim_bin):
    """Failed responses that carry no data (zrvsim --bare-failures) reach their handlers and are
    logged with their failure entries: the configuration query (the own address from the host name
    stays), a media channel's open and query, the close of the signalling channel, then in runs of
    their own the signalling channel and the client address, each of which ends the chain."""
    runs = (
        (THREE_CHANNELS, ["--fail", "config-query:36", "--fail", "media-open:33:1", "--fail", "media-query:34:1",
                          "--after", "data-send:close=1/35"],
         [("IP address from VyrApi is 0\r ", ID_OTHER),
          ("Channel [0] - Failed to open Media channel (RC=21)", ID_LEVEL2),
          ("Channel [1] - Failed to Query Media Channel - result 34\r\n", ID_LEVEL2),
          ("System error code 34 (0x22)", ID_LEVEL2),
          ("FUMP channel close response - result 35\r\n", ID_OTHER), ("System error code 35 (0x23)", ID_LEVEL2)]),
        ({0: {"start": 1}}, ["--fail", "sig-open:31"],
         [("Channel [FUMP] - FUMP channel open response - result 31\r\n", ID_OTHER),
          ("System error code 31 (0x1F)", ID_LEVEL2)]),
        ({0: {"start": 1}}, ["--fail", "client-address:32"],
         [("Client address assign response - result 32\r\n", ID_OTHER), ("System error code 32 (0x20)", ID_LEVEL2)]),
    )
    for channels, args, entries in runs:
        if os.path.exists("/var/log/qx/Beldrin.log"):
            os.unlink("/var/log/qx/Beldrin.log")
        write_registry({"Logging": 16}, channels)
        zrv = Zrvsim(zrvsim_bin, ["--bare-failures"] + args)
        beldrin = Beldrin(beldrin_bin)
        try:
            for text, ident in entries:
                wait_for(lambda: find_entries(text, ident), TIMEOUT, "the entry %r" % text)
            blocks = configured_blocks(zrv)
            if 2 in blocks:
                check(blocks[2][20:24] == own_address(), "channel 2's source address %s, expected the host's %s"
                      % (blocks[2][20:24].hex(), own_address().hex()))
            code = beldrin.stop(signal.SIGTERM)
            check_clean_end(beldrin, code)
        finally:
            beldrin.kill()
            zrv.stop()
        if channels is THREE_CHANNELS:
            check(2 in blocks, "channel 2 was not configured")


def socket_permissions(beldrin_bin, zrvsim_bin):
    """Run as another user, Beldrin tells a socket that refuses it (exit status 5, "System error
    code 5") from one where nothing listens (1225); zrvsim's --socket-mode and --socket-group let it
    in."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    os.chmod("/var/log/qx", 0o777)
    as_nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "--"]
    zrv = Zrvsim(zrvsim_bin)  # as the umask leaves it: others may not write to it
    beldrin = Beldrin(beldrin_bin, prefix=as_nobody)
    try:
        code = beldrin.wait_exit(TIMEOUT)
        check(code == 5, "exit status %s against a socket that refuses the user, expected 5" % code)
        check_event("Sonvey Error: IP Gateway - initialization failure. Service shutting down.", 769)
        check_entry("System error code 5 (0x5)", ID_LEVEL2, count=1)
        check(zrv.lines().count("connected") == 0, "zrvsim saw a connection")
    finally:
        beldrin.kill()
        zrv.stop()
    os.unlink("/var/log/qx/Beldrin.log")
    zrv = Zrvsim(zrvsim_bin, ["--socket-mode", "0660", "--socket-group", "nogroup"])
    beldrin = Beldrin(beldrin_bin, prefix=as_nobody)
    try:
        info = os.stat("/run/qx/zrv.sock")
        check(info.st_mode & 0o7777 == 0o660 and info.st_gid == grp.getgrnam("nogroup").gr_gid,
              "the socket's mode %o, group %d" % (info.st_mode & 0o7777, info.st_gid))
        wait_registered(0, 0)
        code = beldrin.stop(signal.SIGTERM)
        check_clean_end(beldrin, code)
    finally:
        beldrin.kill()
        zrv.stop()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def zrvsim_out_of_descriptors(beldrin_bin, zrvsim_bin):
    """zrvsim with 10 descriptors: once they are used up, accept fails (EMFILE) while connections
    wait. zrvsim says so once and pauses instead of spinning on the readable socket; once clients
    leave it accepts the waiting ones."""
    del beldrin_bin
    zrv = Zrvsim(zrvsim_bin, prefix=["prlimit", "--nofile=10:10"])
    clients = []
    try:
        for _ in range(8):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect("/run/qx/zrv.sock")
            clients.append(s)
        wait_for(lambda: any(l.startswith("cannot accept: ") for l in zrv.lines()), TIMEOUT, "accept to fail")
        accepted = zrv.lines().count("connected")
        before = cpu_ticks(zrv.proc.pid)
        time.sleep(2)  # time passes on purpose: zrvsim's use of the processor in it is measured
        used = cpu_ticks(zrv.proc.pid) - before
        print("%d clients accepted; zrvsim used %d clock ticks in 2 s out of descriptors" % (accepted, used))
        check(used < os.sysconf("SC_CLK_TCK") // 2, "zrvsim used %d clock ticks in 2 s: it spins" % used)
        check([l for l in zrv.lines() if l.startswith("cannot accept: ")] ==
              ["cannot accept: Too many open files; pausing"], "lines: %s" % zrv.lines())
        closed = []

        def all_accepted():
            # Each client accepted is let go, which frees a descriptor for the next one.
            accepted = zrv.lines().count("connected")
            while len(closed) < accepted:
                clients[len(closed)].close()
                closed.append(True)
            return accepted == len(clients)
        wait_for(all_accepted, TIMEOUT, "the waiting clients to be accepted")
    finally:
        for s in clients:
            s.close()
        zrv.stop()


def zrvsim_command_line(beldrin_bin, zrvsim_bin):
    """zrvsim --help prints its usage text; a bad option is a usage error with status 2, so is a
    failed or delayed connect, which has no response."""
    del beldrin_bin
    golden = os.path.join(os.environ.get("QX_SOURCE_DIR", "."), "tests", "zrvsim", "usage.golden")
    done = subprocess.run([zrvsim_bin, "--help"], capture_output=True, timeout=TIMEOUT)
    with open(golden, "rb") as f:
        check(done.returncode == 0 and done.stdout == f.read(), "--help: status %d, output %r"
              % (done.returncode, done.stdout[:200]))
    for args, message in ((["--bogus", "1"], b"zrvsim: unknown option --bogus"),
                          (["--refuse", "nothing"], b"zrvsim: bad value for --refuse: nothing"),
                          (["--drop-after"], b"zrvsim: option --drop-after needs a value"),
                          (["--fail", "connect:5"],
                           b"zrvsim: bad value for --fail: connect:5 (the connect can only be refused)"),
                          (["--delay", "connect:100"],
                           b"zrvsim: bad value for --delay: connect:100 (the connect can only be refused)")):
        done = subprocess.run([zrvsim_bin] + args, capture_output=True, timeout=TIMEOUT)
        check(done.returncode == 2, "%s: status %d" % (args, done.returncode))
        check(done.stderr.startswith(message + b"\nusage: zrvsim"), "%s: %r" % (args, done.stderr[:120]))
    done = subprocess.run([zrvsim_bin, "-s", "/nonexistent/dir/zrv.sock"], capture_output=True, timeout=TIMEOUT)
    check(done.returncode == 1 and b"cannot listen on /nonexistent/dir/zrv.sock" in done.stderr,
          "unusable socket path: status %d, %r" % (done.returncode, done.stderr))


def check_nothing_held(zrv, beldrin, code):
    """Per zrvsim's log the switch holds no tone; the stop was clean (status 0, nothing left)."""
    held = held_at_exit(zrv)
    check(not held, "the switch still holds tones %s; frames: %s" % (sorted(held), [f.hex() for f in zrv.fump()]))
    check(code == 0, "exit status %s, expected 0; log:\n%s" % (code, dump_log()))
    check(not stayed_channels(), "the stop named tones as left:\n%s" % dump_log())
    check_event("Beldrin Terminating", 258)
    beldrin.check_no_sanitizer_report()


LATE = ["--tn", "1=0x4321", "--delay", "media-configure:1500", "--ack-delay", "150"]
# (zrvsim's options, channels, paging channel, seconds after the start). A manager that acknowledges
# every request 150 ms late and answers the media configurations 1.5 s late, stopped while the
# requests go out, while the configuration responses are due, and once every tone is registered.
# Then one that acknowledges 1 s late, with channel 0's configuration response due 2.5 s after its
# request (at about 9.5 s): the stop is seen at the main thread's check at about 9 s, so the
# response arrives while the stop is under way (before, its deregistration was waiting for its
# acknowledgement and the response registered the tone again).
STOP_MOMENTS = (
    (LATE, THREE_CHANNELS, 1, 0.5), (LATE, THREE_CHANNELS, 1, 2.6), (LATE, THREE_CHANNELS, 1, 6.0),
    (["--delay", "media-configure:2500", "--ack-delay", "1000"], {0: {"start": 1}}, None, 8.5),
)


def stop_during_start_up(beldrin_bin, zrvsim_bin):
    """SIGTERM at several moments of the start-up chain against a manager that answers late: a
    response that arrives once the stop has begun registers nothing, so per zrvsim's log the switch
    holds nothing at exit, and the status is 0 with nothing named as left."""
    for args, channels, paging, moment in STOP_MOMENTS:
        print("SIGTERM %.1f s after the start, zrvsim %s" % (moment, " ".join(args)))
        if os.path.exists(LOG_FILE):
            os.unlink(LOG_FILE)
        write_registry({"Logging": 16} if paging is None else {"Logging": 16, "PageSpkr": paging}, channels)
        zrv = Zrvsim(zrvsim_bin, args)
        started = time.monotonic()
        beldrin = Beldrin(beldrin_bin)
        try:
            # A signal before the registration with the service manager would end it unasked.
            wait_for(lambda: find_entries("Initializing the Service..."), TIMEOUT, "the registration")
            # On purpose: the moment of the start-up chain the stop comes at.
            time.sleep(max(0.0, started + moment - time.monotonic()))
            code = beldrin.stop(signal.SIGTERM)
            wait_for(lambda: "disconnected" in zrv.lines(), TIMEOUT, "the close of the connection")
            time.sleep(1.6)  # time passes on purpose: a late response, had it reached Beldrin, registers in it
            print("  frames: %s" % [f[:2].hex() + f[12:14].hex() for f in zrv.fump()])
            check_nothing_held(zrv, beldrin, code)
        finally:
            beldrin.kill()
            zrv.stop()


def deregistrations_unanswered(beldrin_bin, zrvsim_bin):
    """A switch that answers nothing: at the stop each deregistration is sent and awaited within
    the stop's time limit, then named as possibly still registered; the status is 1."""
    write_registry({}, {0: {"start": 1}, 2: {"start": 1, "ToneId": 9}})
    zrv = Zrvsim(zrvsim_bin, ["--no-switch"])
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_for(lambda: len(zrv.fump()) == 2, TIMEOUT, "both registrations")
        started = time.monotonic()
        code = beldrin.stop(signal.SIGTERM)
        took = time.monotonic() - started
        check(code == 1, "exit status %s, expected 1; log:\n%s" % (code, dump_log()))
        check(4 < took < 10, "the stop took %.1f s, expected its time limit of 5 s" % took)
        check(zrv.fump()[2:] == [tone_frame(1, 0, TNS[0]), tone_frame(1, 9, TNS[2])],
              "frames at the stop: %s" % [f.hex() for f in zrv.fump()[2:]])
        check(stayed_channels() == [0, 2], "named as left: %s\n%s" % (stayed_channels(), dump_log()))
        check_event("Beldrin Terminating", 258)
    finally:
        beldrin.kill()
        zrv.stop()


# Responses nobody asked for, each sent after the whole chain (data-send#3): message id, data and
# copies. Channel 0 is off, so a media response with context 0 names no channel that is on.
UNSOLICITED = (
    (0x1001, "0a000001", 5), (0x1011, "00000005", 5), (0x1031, "05060708", 5), (0x1014, "", 2000),
    (0x1015, "", 5), (0x1021, "0100", 5), (0x1023, "0100" + "00" * 10 + "1234", 5), (0x1024, "", 5),
)


def unsolicited_responses(beldrin_bin, zrvsim_bin):
    """Responses of each kind that no request asked for change nothing: no request or frame
    follows them (2000 filter responses do not restart the chain), each kind is reported on
    standard error as a protocol error, and the stop is clean."""
    for msg_id, data, count in UNSOLICITED:
        print("response 0x%04X x %d" % (msg_id, count))
        if os.path.exists(LOG_FILE):
            os.unlink(LOG_FILE)
        write_registry({"Logging": 16, "PageSpkr": 1}, {1: THREE_CHANNELS[1], 2: THREE_CHANNELS[2]})
        zrv = Zrvsim(zrvsim_bin, ["--tn", "1=0x4321", "--after",
                                  "data-send#3:response=0x%04X/%s/%d" % (msg_id, data, count)])
        beldrin = Beldrin(beldrin_bin)
        try:
            report = "vyrapi: dropped a response 0x%04X for context 0" % msg_id
            wait_for(lambda: report in beldrin.stderr(), TIMEOUT, "the first response to be dropped")
            requests = list(zrv.requests())
            time.sleep(0.5)  # time passes on purpose: the rest of them may not cause a request in it
            check(zrv.requests() == requests, "requests after the responses: %s" % zrv.requests()[len(requests):])
            check(zrv.fump() == tone_frames(0, (1, 2), 1), "frames: %s" % [f.hex() for f in zrv.fump()])
            code = beldrin.stop(signal.SIGTERM)
            check_nothing_held(zrv, beldrin, code)
            err = stderr_lines(beldrin)
            check(err and err[0] == "vyrapi: dropped a response 0x%04X for context 0 that no request awaited "
                  "(protocol error)" % msg_id, "standard error: %r" % err[:3])
        finally:
            beldrin.kill()
            zrv.stop()


def sighup_stops_in_order(beldrin_bin, zrvsim_bin):
    """SIGHUP (the terminal of a hand run closed) takes the orderly stop of SIGTERM, under the
    service manager and as a plain process: deregistration and speaker off, status 0; zrvsim too
    ends in order, its socket removed."""
    for plain in (False, True):
        print("plain process" if plain else "under the service manager")
        if os.path.exists(LOG_FILE):
            os.unlink(LOG_FILE)
        write_registry({"Logging": 16, "PageSpkr": 0}, {0: {"start": 1}})
        zrv = Zrvsim(zrvsim_bin)
        beldrin = Beldrin(beldrin_bin, plain=plain)
        try:
            wait_registered(0, 0)
            code = beldrin.stop(signal.SIGHUP)
            check_clean_end(beldrin, code)
            check(zrv.fump() == tone_frames(0, (0,), 0) + tone_frames(1, (0,), 0),
                  "frames: %s" % [f.hex() for f in zrv.fump()])
            code = zrv.stop_with(signal.SIGHUP)
            check(code == 0, "zrvsim: exit status %s after SIGHUP" % code)
            check(zrv.lines()[-1] == "stopped", "zrvsim's last line: %r" % zrv.lines()[-1:])
            check(not os.path.exists("/run/qx/zrv.sock"), "zrvsim left its socket")
        finally:
            beldrin.kill()
            zrv.stop()


def stderr_reader_gone(beldrin_bin, zrvsim_bin):
    """Standard error a pipe whose reader has exited, and a registry line to report on it before
    the connection: the report is lost, not Beldrin; it connects, registers and stops cleanly."""
    write_registry({"Logging": 16}, {0: {"start": 1}})
    with open(qxtest.REGISTRY, "a") as f:
        f.write("this line has no equals sign\n")
    read_end, write_end = os.pipe()
    os.close(read_end)
    zrv = Zrvsim(zrvsim_bin)
    try:
        beldrin = Beldrin(beldrin_bin, stderr=write_end)
    finally:
        os.close(write_end)
    try:
        wait_registered(0, 0)
        code = beldrin.stop(signal.SIGTERM)
        check(code == 0, "exit status %s, expected 0 (%s)" % (code, "SIGPIPE" if code == -signal.SIGPIPE else ""))
        check_event("Beldrin Terminating", 258)
        check(zrv.fump() == tone_frames(0, (0,), None) + tone_frames(1, (0,), None),
              "frames: %s" % [f.hex() for f in zrv.fump()])
    finally:
        beldrin.kill()
        zrv.stop()


# Registry numbers beyond their field: each reported at the default level and replaced by the
# field's default, never cut to its low bits (PageSpkr 257 would be channel 1, ToneId 263 tone 7).
OUT_OF_RANGE = (
    # service values, channel values, reported (key suffix, name, value, max), registered tone ids
    ({"PageSpkr": 257}, {0: {"start": 1}, 1: {"start": 1}}, [("", "PageSpkr", 257, 255)], (0, 1), None),
    ({}, {1: {"start": 1, "ToneId": 263}}, [("\\01", "ToneId", 263, 255)], (1,), None),
    ({"Logging": 258}, {0: {"start": 258}, 2: {"start": 1}}, [("", "Logging", 258, 255), ("\\00", "start", 258, 255)],
     (2,), None),
    ({"PageSpkr": 2}, {2: {"start": 2, "ListenPort": 70000, "Fpp": 256, "ToneId": 4}},
     [("\\02", "Fpp", 256, 255), ("\\02", "ListenPort", 70000, 65535)], (4,), 2),
)


def registry_out_of_range(beldrin_bin, zrvsim_bin):
    """Numbers beyond their field are reported in the log and take the field's default."""
    key = "\\Services\\Beldrin\\Parameters"
    for service, channels, reported, tones, paging in OUT_OF_RANGE:
        print("service %s, channels %s" % (service, channels))
        write_registry(service, channels)
        if os.path.exists(LOG_FILE):
            os.unlink(LOG_FILE)
        zrv = Zrvsim(zrvsim_bin)
        beldrin = Beldrin(beldrin_bin)
        try:
            wait_for(lambda: len(zrv.fump()) == len(tones) + (paging is not None) and
                     sum(l.startswith("sent tone-answer") for l in zrv.lines()) == len(tones),
                     TIMEOUT, "the registrations")
            registered = [f[13] for f in zrv.fump() if len(f) == 16]
            check(registered == list(tones), "registered tone ids %s, expected %s" % (registered, list(tones)))
            speakers = [f for f in zrv.fump() if len(f) == 14]
            check(len(speakers) == (0 if paging is None else 1), "PageSpkr Requests: %s" % [f.hex() for f in speakers])
            for suffix, name, value, top in reported:
                check_entry("Registry value %s%s\\%s = %d is out of range (0 to %d); the default is used"
                            % (key, suffix, name, value, top), ID_LEVEL2, count=1)
            if paging is not None:
                block = configured_blocks(zrv)[paging]
                check(block[12:14] == struct.pack("=H", 2216 + 2 * paging) and block[28:30] == struct.pack("=H", 3),
                      "channel %d block %s: default listen port and frames per packet expected" % (paging, block.hex()))
            code = beldrin.stop(signal.SIGTERM)
            check_nothing_held(zrv, beldrin, code)
        finally:
            beldrin.kill()
            zrv.stop()


def tone_id_of_an_earlier_channel(beldrin_bin, zrvsim_bin):
    """Channel 0 is off and keeps its default tone id 0, which channel 1 registers: the switch's
    answers name tone 0, and still reach channel 1, so its deregistration counts as acknowledged
    and the stop is clean."""
    write_registry({"Logging": 16}, {0: {"start": 0}, 1: {"start": 1, "ToneId": 0}})
    if os.path.exists(LOG_FILE):
        os.unlink(LOG_FILE)
    zrv = Zrvsim(zrvsim_bin)
    beldrin = Beldrin(beldrin_bin)
    try:
        wait_for(lambda: any(l.startswith("sent tone-answer") for l in zrv.lines()), TIMEOUT, "the registration")
        code = beldrin.stop(signal.SIGTERM)
        check_nothing_held(zrv, beldrin, code)
    finally:
        beldrin.kill()
        zrv.stop()


SCENARIOS = {f.__name__: f for f in (stop_during_start_up, deregistrations_unanswered, unsolicited_responses,
                                     sighup_stops_in_order, stderr_reader_gone, registry_out_of_range,
                                     tone_id_of_an_earlier_channel,
                                     full_chain, config_query_refused, connection_refused,
                                     sig_channel_refused, connection_dropped, plain_process_sigtstp,
                                     second_instance, close_and_foreign_data, zrvsim_command_line,
                                     flood_before_response, short_client_address, hung_manager,
                                     deaf_manager, late_acknowledgements, garbage_with_stderr_unread,
                                     failed_responses_without_data, socket_permissions,
                                     zrvsim_out_of_descriptors, log_refused_with_stdout_full,
                                     manager_takes_no_connection, stop_during_slow_refusals)}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
