#!/usr/bin/env python3
"""Whole-program tests of QovAmp: nothing that one channel's data or another process does holds up
the tick, so every other channel keeps its packet every 30 ms. Run inside the namespace sandbox.

    tick_bounds_test.py QOVAMP_BINARY SCENARIO

The packet counts are those of a period of 30 ms, with room for a loaded machine: the faults
these scenarios show cut them to a fifth or less.
"""
import datetime
import fcntl
import mmap
import os
import re
import subprocess
import sys
import threading
import time

from qxplayer import (
    ACTION_ENABLE, ACTION_PAUSE, ACTION_PLAY, AUDIO_DIR, BLOCK_PATH, LOG_FILE, OFF_ACTION,
    OFF_CONFIG_STATE, RECORD_SIZE, STATE_IDLE, Service, check, log_text, read_calls, receivers,
    run_scenarios, setup_channel, song_bytes, spin_writes, stop, wait_for, write_registry)

PERIOD = 0.030
TIMER_MAX_CATCH_UP = 2                # ticks the timer runs at most back to back when it is late
SONG = song_bytes(60, 24000 * 12)     # 36 s of G.711: no song change during a scenario
UNKNOWN_REQUEST = 6                   # logged twice ("... UNKNOWN"), dropped; the channel plays on
CONFIG_CHANGED = 2                    # the playlist marked changed, as -cX writes it


def streaming_channels(channels):
    """Registry values of channels that each play SONG from the start."""
    return {ch: setup_channel(ch, 2, [("long%d.g7u" % ch, SONG)]) for ch in channels}


def packets_during(recv, seconds, action=None):
    """Packets each receiver got while `seconds` passed, running action() meanwhile if given (on
    this thread, until the time is up; it is called again and again)."""
    marks = {ch: r.count() for ch, r in recv.items()}
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if action is not None:
            action()
        else:
            time.sleep(0.05)
    return {ch: r.count() - marks[ch] for ch, r in recv.items()}


def check_every_tick(sent, seconds, what):
    """Each channel got at least two thirds of the packets of `seconds` at one every 30 ms."""
    least = int(seconds / PERIOD * 2 / 3)
    print("packets in %.0f s %s: %s (at least %d each)" % (seconds, what, sent, least))
    for ch, n in sent.items():
        check(n >= least, "channel %d sent %d packets in %.0f s %s, expected at least %d"
              % (ch, n, seconds, what, least))


class Poster:
    """Writes a request byte into channels' records every few milliseconds, as a member of the
    group can, on a thread of its own; never waits for the service to take it."""

    def __init__(self, channels, action):
        fd = os.open(BLOCK_PATH, os.O_RDWR)
        try:
            self.mem = mmap.mmap(fd, 0)
        finally:
            os.close(fd)
        self.channels, self.action, self.posts = channels, action, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.005):
            for ch in self.channels:
                self.mem[ch * RECORD_SIZE + OFF_ACTION] = self.action
            self.posts += 1

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.mem.close()


def entry_time(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f").timestamp()


def streaming_service(binary, recv, env_extra=None):
    """The service once it is active and every receiver has had its first packets; and its block."""
    service = Service(binary, env_extra=env_extra)
    block = service.wait_active()
    for r in recv.values():
        r.wait_count(5, 10)
    return service, block


# ---- scenarios ---------------------------------------------------------------------------------

def missing_songs(binary):
    """Channel 1 holds one empty song and 16,382 missing ones: it moves from the empty song through
    the missing ones a few songs per tick, each with its entry, in order, while channels 0 and 2
    send every tick; so also while a member posts plays at channel 1 without pause."""
    values = streaming_channels((0, 2))
    values[1] = setup_channel(1, 2, [("empty.g7u", b"")] +
                              [("missing%05d.g7u" % i, None) for i in range(16382)])
    write_registry(values)
    recv = receivers((0, 2))
    service, _ = streaming_service(binary, recv)
    check_every_tick(packets_during(recv, 3), 3, "while channel 1 tries its missing songs")
    poster = Poster((1,), ACTION_PLAY)
    try:
        sent = packets_during(recv, 3)
    finally:
        poster.stop()
    check_every_tick(sent, 3, "while plays are posted at channel 1 (%d posts)" % poster.posts)

    failed = [(entry_time(line), int(m.group(1))) for line in log_text().splitlines()
              for m in [re.search(r"Error: Channel \[1\] failed to open file \((\d+)\)", line)] if m]
    check(len(failed) > 100, "only %d failed-to-open entries of channel 1" % len(failed))
    songs = [song for _, song in failed]
    check(songs == list(range(1, len(songs) + 1)),
          "channel 1's songs were not tried in order once each: %s ..." % songs[:20])
    # The ticks in the span of the entries, and those the timer may run back to back to catch up
    # when it is late (a loaded machine, ThreadSanitizer), and one for entries written late in the
    # span's first tick.
    ticks = (failed[-1][0] - failed[0][0]) / PERIOD + 2 + TIMER_MAX_CATCH_UP + 1
    print("%d songs tried in %.1f s" % (len(songs), failed[-1][0] - failed[0][0]))
    check(len(songs) <= 8 * ticks + 8, "%d songs tried in about %.0f ticks: more than 8 a tick"
          % (len(songs), ticks))
    check(service.running(), "QovAmp ended")
    stop(service)


def big_playlist(binary):
    """A song saved by mistake under channel 1's playlist name (20 MB) is refused as malformed from
    its size at every enable, without being read, and channels 0 and 2 send every tick while
    channel 1 is enabled again and again."""
    values = streaming_channels((0, 2))
    values[1] = setup_channel(1, 2, [("x.g7u", None)])
    with open(os.path.join(AUDIO_DIR, "tracks01.cfg"), "wb") as f:
        f.write(song_bytes(61, 1 << 20) * 20)
    write_registry(values)
    recv = receivers((0, 2))
    service, block = streaming_service(binary, recv)
    before = read_calls(service)
    enables = 0

    def enable():
        nonlocal enables
        block.post(1, ACTION_ENABLE)
        enables += 1
        time.sleep(0.2)
    sent = packets_during(recv, 3, enable)
    calls = read_calls(service) - before
    check_every_tick(sent, 3, "while channel 1 was enabled with a 20 MB playlist")
    malformed = log_text().count("Malformed songs.cfg file at:")
    # An enable reads the registry file for each value (a few reads); reading the playlist took
    # thousands.
    print("%d enables, %d refused in all, %d read calls" % (enables, malformed, calls))
    check(malformed == enables + 1, "%d malformed-playlist entries after the start and %d enables"
          % (malformed, enables))
    check(calls <= 20 * enables, "%d read calls for %d enables of a 20 MB playlist"
          % (calls, enables))
    check(block.state(1) == STATE_IDLE and block.song_count(1) == 0,
          "channel 1 is in state %d with %d songs" % (block.state(1), block.song_count(1)))
    stop(service, expected_code=1)


def largest_playlist_of_missing_songs():
    """The largest playlist the reader keeps whole (16,383 entries of the longest title and name),
    of songs that do not exist."""
    return b"".join(b'"%s" "%s"\r\n' % (b"t" * 24, str(i).encode().ljust(230, b"n"))
                    for i in range(16383))


def reload_storm(binary):
    """A member marks channel 1's playlist changed without pause while the channel moves through
    the largest playlist the reader takes, of songs that do not exist: a play loads the playlist
    again at most once a tick (not for every song it tries), so channels 0 and 2 send every tick
    and channel 1 still moves on."""
    values = streaming_channels((0, 2))
    values[1] = setup_channel(1, 2, [])
    with open(os.path.join(AUDIO_DIR, "tracks01.cfg"), "wb") as f:
        f.write(largest_playlist_of_missing_songs())
    write_registry(values)
    recv = receivers((0, 2))
    service, _ = streaming_service(binary, recv)
    marker = spin_writes(1, OFF_CONFIG_STATE, CONFIG_CHANGED, 4)
    try:
        sent = packets_during(recv, 3)
    finally:
        check(marker.wait(10) == 0, "the marking process failed")
    check_every_tick(sent, 3, "while channel 1's playlist was marked changed without pause")
    failed = log_text().count("Error: Channel [1] failed to open file")
    print("channel 1 tried %d songs" % failed)
    check(failed >= 50, "channel 1 tried only %d songs" % failed)
    stop(service)


def logging_everywhere(recv, seconds):
    """While a member posts a request that the tick logs (twice) on every channel every few
    milliseconds for `seconds`: the packets each receiver got, the log's largest size, the posts."""
    largest = 0

    def watch():
        nonlocal largest
        largest = max(largest, os.path.getsize(LOG_FILE))
        time.sleep(0.005)
    poster = Poster((0, 1, 2), UNKNOWN_REQUEST)
    try:
        sent = packets_during(recv, seconds, watch)
    finally:
        poster.stop()
    return sent, largest, poster.posts


def fill_log(cap):
    """Appends to the service's log until it is a little short of its cap."""
    size = os.path.getsize(LOG_FILE)
    line = b"2026-01-01T00:00:00.000Z Filler type=6 cat=4 id=0x40FF03E8 " + b"f" * 100 + b"\n"
    with open(LOG_FILE, "ab") as f:
        f.write(line * ((cap - size) // len(line)))


def log_lock_held(binary):
    """A member of the group holds a lock on the full log: no entry of the tick waits for it, so
    with requests posted on all three channels every channel still sends every tick; the file
    takes entries up to an eighth over its cap and no more; once the lock is let go, the next
    entry moves the file to QovAmp.log.1."""
    cap = 100000
    write_registry(streaming_channels((0, 1, 2)))
    recv = receivers((0, 1, 2))
    service, block = streaming_service(binary, recv, env_extra={"QX_LOG_MAX_BYTES": str(cap)})
    holder = os.open(LOG_FILE, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)   # first: an entry of the start-up must not move it
    fill_log(cap)
    try:
        sent, largest, _ = logging_everywhere(recv, 4)
    finally:
        fcntl.flock(holder, fcntl.LOCK_UN)
        os.close(holder)
    check_every_tick(sent, 4, "with the log locked and requests posted on every channel")
    print("log grew to %d bytes under the lock (cap %d)" % (largest, cap))
    check(largest > cap, "the entries stopped at the cap: was the file full?")
    check(largest <= cap + cap // 8, "the log grew to %d bytes under the lock, cap %d" % (largest, cap))
    check(not os.path.exists(LOG_FILE + ".1"), "the file was moved under the lock")
    block.post(0, UNKNOWN_REQUEST)
    wait_for(lambda: os.path.exists(LOG_FILE + ".1"), 10, "the full log to be moved")
    check(os.path.getsize(LOG_FILE) < cap // 2, "the new log is %d bytes" % os.path.getsize(LOG_FILE))
    stop(service)


def log_older_name_folder(binary):
    """A folder at QovAmp.log.1 keeps the full log from being moved: the log is emptied in place
    instead, with an entry that says why, so it never outgrows its cap, and the folder is left
    alone."""
    cap = 20000
    folder = LOG_FILE + ".1"
    os.makedirs(folder)
    with open(os.path.join(folder, "kept"), "w") as f:
        f.write("someone's file\n")
    write_registry(streaming_channels((0, 1, 2)))
    recv = receivers((0, 1, 2))
    service, _ = streaming_service(binary, recv, env_extra={"QX_LOG_MAX_BYTES": str(cap)})
    sent, largest, posts = logging_everywhere(recv, 4)
    check_every_tick(sent, 4, "with requests posted on every channel")
    log = log_text()
    print("largest log %d bytes (cap %d); %d posts" % (largest, cap, posts))
    check(largest <= cap, "the log grew to %d bytes, cap %d" % (largest, cap))
    check("Log file emptied: it could not be moved to QovAmp.log.1 (Is a directory)" in log,
          "no entry that says why the log was emptied")
    check(os.path.isdir(folder) and os.listdir(folder) == ["kept"], "the folder at .1 was changed")
    stop(service)


def scheduling_policy(binary):
    """The start-up entry names the task policy only when the service runs under it: without the
    right to real-time scheduling the entry says it was refused and why, and the service streams
    with normal scheduling. With the right, the entry matches what the kernel shows."""
    write_registry(streaming_channels((0,)))
    recv = receivers((0,))
    refused = "Task policy not set - real-time scheduling refused (no right to it); streaming " \
              "with normal scheduling"
    for right in (False, True):
        prefix = () if right else ("setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice",
                                   "prlimit", "--rtprio=0:0")
        service = Service(binary, prefix=prefix)
        service.wait_active()
        recv[0].wait_count(recv[0].count() + 10, 10, "channel 0 to stream")
        with open("/proc/%d/stat" % service.pid) as f:
            policy = int(f.read().rsplit(")", 1)[1].split()[38])   # field 41: 0 normal, 1 FIFO
        log = log_text()
        set_line = "Task policy set to 100" in log
        print("right to real-time scheduling: %s; main thread policy %d; set entry %s; refused "
              "entry %s" % (right, policy, set_line, refused in log))
        if not right:
            check(policy == 0, "the main thread runs under policy %d without the right" % policy)
        check(set_line == (policy == 1), "\"Task policy set to 100\" is %s the log while the "
              "main thread runs under policy %d" % ("in" if set_line else "not in", policy))
        check((refused in log) == (policy != 1), "the refused entry is %s the log while the main "
              "thread runs under policy %d" % ("in" if refused in log else "not in", policy))
        stop(service)
        os.unlink(LOG_FILE)


def full_send_queues():
    """How many UDP sockets have a send queue of 200,000 bytes or more (/proc/net/udp)."""
    with open("/proc/net/udp") as f:
        next(f)
        return sum(1 for line in f if int(line.split()[4].split(":")[0], 16) >= 200000)


def stalled_link(binary):
    """The link the packets leave by stops taking them (its queue drains at 8 bits a second): each
    channel's send queue fills up, and from then on the tick sends what it can without waiting, so
    requests are still taken and a stop ends the service as always."""
    write_registry(streaming_channels((0, 1, 2)))
    recv = receivers()
    service, block = streaming_service(binary, recv)
    subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8bit", "burst",
                    "1600", "limit", "100000000"], check=True)
    try:
        wait_for(lambda: full_send_queues() >= 3, 20, "the three channels' send queues to fill")
        time.sleep(0.5)   # more ticks, each with a send that cannot be taken
        block.post(0, ACTION_PAUSE)
        block.post(0, ACTION_PAUSE)
        check(service.running(), "QovAmp ended")
        stop(service)
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=False)


SCENARIOS = {
    "missing_songs": missing_songs,
    "big_playlist": big_playlist,
    "reload_storm": reload_storm,
    "log_lock_held": log_lock_held,
    "log_older_name_folder": log_older_name_folder,
    "scheduling_policy": scheduling_policy,
    "stalled_link": stalled_link,
}

# A play's reload of the largest playlist once a tick: under ThreadSanitizer one reload alone takes
# longer than a tick.
NORMAL_BUILD_ONLY = {"reload_storm"}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv, normal_build_only=NORMAL_BUILD_ONLY))
