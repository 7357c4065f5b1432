#!/usr/bin/env python3
"""Fault injection around QovAmp and qovampctl, inside the namespace sandbox.

    player_faults.py QOVAMP QOVAMPCTL SCENARIO

Each scenario breaks one thing the player depends on (its log folder, its registry, the shared
block's name, its audio directory, a song file under a playing channel) and checks that the
service keeps streaming or ends as it should, says so in its log, and loses nothing else.
"""
import hashlib
import os
import shutil
import stat
import sys
import time

import qxplayer
from logfaults import FAULT_NAMES, LogFault
from qxplayer import (
    AUDIO_DIR, BLOCK_PATH, BLOCK_SIZE, CODECS, EXIT_NORMAL, EXIT_START_FAILED, STATE_PLAYING,
    Service, block_exists, check, check_song_run, dst_port, expected_payloads, log_text,
    new_song_run, receivers, run_scenarios, run_tool, setup_channel, silence, song_bytes,
    split_songs, stop, tool_ok, wait_for, wait_status, write_registry, write_song)
from qxtest import REGISTRY, malformed_lines, read_text
from registryfaults import UNREADABLE_REGISTRIES, registry_reports, remove_path

MODE = 2
FILL = CODECS[MODE][2]          # bytes per buffer fill: 100 packets
NO_BLOCK_LINE = "STATE:ERROR - CONTROL BLOCK NOT ATTACHED\n"
EXIT_NO_BLOCK = 3


def songs(prefix, count, length, seed):
    return [("%s%d.g7u" % (prefix, i), song_bytes(seed + i, length)) for i in range(count)]


def check_stream(recv, song_list, label):
    """Every run of a channel is the next song of its playlist in order, whole except the last."""
    runs = split_songs(recv.datagrams())
    check(runs, "%s: nothing received" % label)
    for i, run in enumerate(runs):
        name, data = song_list[i % len(song_list)]
        check_song_run(run, data, MODE, complete=i < len(runs) - 1,
                       label="%s run %d (%s)" % (label, i, name))


def entry_lines(text, fragment):
    return [line for line in text.splitlines() if line.endswith(fragment)]


def entry_texts(text):
    """The texts of a log's entries, in order."""
    return [line.split(" ", 5)[5] for line in text.splitlines() if line.count(" ") >= 5]


# ---- the log folder ----------------------------------------------------------------------------

def log_folder(binary, tool, fault_name):
    """With QX_LOG_DIR unusable, from the start or from some point of the run, the service streams
    and answers the tool; the tool works too. Once the folder is repaired, the next entry reaches
    the file, and the shutdown is clean."""
    fault = LogFault(fault_name, "QovAmp.log")
    reason = fault.set_up()
    print("log folder fault %s: an append fails with %s" % (fault_name, reason))
    os.environ["QX_LOG_DIR"] = fault.folder      # for the service and every tool run
    s0 = songs("a", 2, 240 * 40 + 17, 1)
    s1 = songs("b", 1, FILL * 4, 9)
    write_registry({0: setup_channel(0, MODE, s0), 1: setup_channel(1, MODE, s1)})
    recv = receivers((0, 1))
    service = Service(binary)
    service.wait_active()
    fault.strike()
    wait_for(lambda: len(split_songs(recv[0].datagrams())) >= 3, 30, "channel 0 to play its playlist round")
    check_stream(recv[0], s0, "channel 0")
    wait_status(tool, 1, STATE="PLAYING", MAX_SONG="01")
    tool_ok(tool, "-cS", "1")
    wait_status(tool, 1, STATE="IDLE")

    fault.repair()
    since = recv[1].count()
    tool_ok(tool, "-cP", "1")
    check_song_run(new_song_run(recv[1], since), s1[0][1], MODE, complete=False, label="channel 1 after the repair")
    wait_for(lambda: "Channel [1] Action:2" in read_text(fault.log_path), 10,
             "the play request's entry in the repaired log")
    check(service.running(), "QovAmp ended")
    code = service.terminate()
    check(code == EXIT_NORMAL, "exit status %s, expected %d" % (code, EXIT_NORMAL))
    log = read_text(fault.log_path)
    check("Shutdown Complete." in log, "no \"Shutdown Complete.\" in the repaired log")
    check(log.endswith("\n") and not malformed_lines(log),
          "lines of the log that are no entry: %r" % malformed_lines(log)[:5])
    check(not block_exists(), "the control block is left after the shutdown")
    check_stream(recv[0], s0, "channel 0 to the end")
    service.check_clean_stderr()


# ---- the registry ------------------------------------------------------------------------------

def registry_unreadable(binary, tool, kind):
    """Without a readable registry every channel stays DISABLED with its defaults, the service
    runs, and the file is reported once on standard error; once a registry is written, an enable
    takes it up."""
    path, make, reason = UNREADABLE_REGISTRIES[kind]
    if path != REGISTRY:
        os.environ["QX_REGISTRY"] = path
    make(path)
    s0 = songs("r", 1, FILL + 480, 3)
    os.makedirs(AUDIO_DIR, exist_ok=True)
    for name, data in s0:
        write_song(name, data)
    qxplayer.write_playlist(0, [name for name, _ in s0])
    recv = receivers((0,))
    service = Service(binary)
    service.wait_active()
    for ch in (0, 1, 2):
        wait_status(tool, ch, STATE="DISABLED", CODEC="02", STARTUP="00", CONFIG="0", MAX_CHAN="01")
        code, out = run_tool(tool, "-qR", str(ch))
        lines = out.split("\n")
        check(code == 0 and lines[0].endswith(" PORT:%04d" % (2218 + 4 * ch))
              and lines[1].endswith(" PORT:%04d" % dst_port(ch)), "channel %d RTP block %r" % (ch, out))
    log = log_text()
    for ch in (0, 1, 2):
        check("Failed to ReadConfig for QovAmp:%d" % ch in log, "no ReadConfig entry for channel %d" % ch)
    check("Initializing the Service..." in log, "the default level 2 is not in force")
    check("Read Failed" not in log, "trace entries written without a Logging value")
    tool_ok(tool, "-cP", "0")               # a disabled channel carries out only an enable
    wait_status(tool, 0, STATE="DISABLED")
    check(recv[0].count() == 0, "a DISABLED channel streamed")
    expected = ["registry: %s: cannot be read: %s" % (path, reason)]
    reports = registry_reports(service.stderr(), "QovAmp")
    check(reports == expected, "reports %s, expected %s" % (reports, expected))

    remove_path(path)
    write_registry({0: {"start": 1, "Mode": MODE}})
    if path != REGISTRY:
        shutil.move(REGISTRY, path)
    tool_ok(tool, "-cE", "0")
    check_song_run(new_song_run(recv[0], 0), s0[0][1], MODE, complete=False, label="channel 0 after the repair")
    wait_status(tool, 0, STATE="PLAYING", STARTUP="01", CONFIG="1")
    reports = registry_reports(service.stderr(), "QovAmp")
    check(reports == expected, "reports after the repair: %s" % reports)
    stop(service)


GARBLED_REGISTRY = [
    b"; QovAmp registry with damaged lines",
    b"[Services\\QovAmp\\Parameters]",
    b"Logging = lots",                          # 3: not a number: Logging stays 2
    b"MaxChannels 3",                           # 4: no "="
    b"[Services\\QovAmp\\Parameters\\00]",
    b"start = 1",
    b"DestinationAddress = 127.0.0.1",
    b"[Services\\QovAmp\\Parameters\\01",      # 8: section line cut short: channel 1 has no start
    b"start = 1",
    b"DestinationAddress = 127.0.0.1",
    b"[Services\\QovAmp\\Parameters\\02]",
    b"start = 1",
    b"DestinationAddress = 127.0.0.1",
    b"Mode = G.711",                            # 14: not a number: Mode stays 2
    b"DestinationPort = 0x",                    # 15: not a number: the default port
    b"SourcePort = 2230\0",                     # 16: NUL byte: the default port
    b"= 17",                                    # 17: no name
    b"\xff\xfe\x01 garbage",                    # 18: no "="
]
GARBLED_REPORTS = [  # in the order of the file's lines
    'registry: /etc/qx/registry.ini:3: value "Logging" is not a number',
    "registry: /etc/qx/registry.ini:4: line is not Name = value",
    "registry: /etc/qx/registry.ini:8: section line is not [key path]",
    'registry: /etc/qx/registry.ini:14: value "Mode" is not a number',
    'registry: /etc/qx/registry.ini:15: value "DestinationPort" is not a number',
    "registry: /etc/qx/registry.ini:16: line holds a NUL byte",
    "registry: /etc/qx/registry.ini:17: line is not Name = value",
    "registry: /etc/qx/registry.ini:18: line is not Name = value",
]


def registry_garbled(binary, tool):
    """Damaged lines make their values absent, each reported once naming file and line, in the
    order of the file, however often the registry is read; the defaults apply and the sound
    channels play."""
    s0 = songs("g", 1, FILL * 2, 20)
    s2 = songs("h", 1, FILL * 2, 30)
    setup_channel(0, MODE, s0)
    setup_channel(1, MODE, songs("i", 1, 480, 40))
    setup_channel(2, MODE, s2)
    with open(REGISTRY, "wb") as f:
        f.write(b"\n".join(GARBLED_REGISTRY) + b"\n")
    recv = receivers((0, 1, 2))
    service = Service(binary)
    service.wait_active()
    wait_status(tool, 0, STATE="PLAYING", CODEC="02", MAX_CHAN="01")
    wait_status(tool, 1, STATE="DISABLED")
    wait_status(tool, 2, STATE="PLAYING", CODEC="02", STARTUP="01")
    for _ in range(2):                    # every enable reads the registry again
        since = recv[2].count()
        tool_ok(tool, "-cE", "2")
        check_song_run(new_song_run(recv[2], since), s2[0][1], MODE, complete=False,
                       label="channel 2 after an enable")
    code, out = run_tool(tool, "-qR", "2")
    check(code == 0 and out.split("\n")[1] == "RTP_DST:127.0.0.1 PORT:2224", "channel 2 RTP block %r" % out)
    check({src for _, src, _ in recv[2].snapshot()} == {2226}, "channel 2 sent from another port than 2226")
    check_song_run(split_songs(recv[0].datagrams())[0], s0[0][1], MODE, complete=False, label="channel 0")
    check(recv[1].count() == 0, "channel 1 streamed without a start value")
    log = log_text()
    check("Failed to ReadConfig for QovAmp:1" in log, "no ReadConfig entry for channel 1")
    check("Open Socket To:" not in log, "level-3 entries written: Logging did not stay 2")
    reports = registry_reports(service.stderr(), "QovAmp")
    check(reports == GARBLED_REPORTS,
          "registry reports:\n%s\nexpected:\n%s" % ("\n".join(reports), "\n".join(GARBLED_REPORTS)))
    stop(service)


# ---- the shared block --------------------------------------------------------------------------

def foreign_file(size):
    def make():
        with open(BLOCK_PATH, "wb") as f:
            f.write(song_bytes(size, size))
        os.chmod(BLOCK_PATH, 0o600)
        return BLOCK_PATH
    return make


def foreign_folder():
    os.mkdir(BLOCK_PATH, 0o700)
    return BLOCK_PATH


def foreign_symlink():
    """A link to a file of the block's very size: mapping through it would overwrite the file."""
    target = "/etc/qx/precious.bin"
    with open(target, "wb") as f:
        f.write(song_bytes(7, BLOCK_SIZE))
    os.symlink(target, BLOCK_PATH)
    return target


# Objects under the block's name that are not a block of this build; each returns the path whose
# content must stay untouched. A file of root's (the service's user here) is what a crash or an
# older build leaves, and is replaced; a folder or a link is refused.
FOREIGN_OBJECTS = {
    "empty": foreign_file(0),
    "page": foreign_file(4096),
    "one_short": foreign_file(BLOCK_SIZE - 1),
    "larger": foreign_file(BLOCK_SIZE + 4096),
    "folder": foreign_folder,
    "symlink": foreign_symlink,
}
REPLACED = ("empty", "page", "one_short", "larger")


def object_fingerprint(path):
    st = os.lstat(path)
    digest = ""
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    return (st.st_ino, st.st_size, stat.S_IMODE(st.st_mode), st.st_mtime_ns, digest)


def shared_block_size(binary, tool):
    """An object under the block's name that is not a block of this size: a file of root's (as a
    crash or an older build leaves it) is removed at start and the service starts on a new block; a
    folder or a link is refused: the service ends with 1 (not 218, which the unit takes as final)
    after its event 4 and says why on standard error, the tool cannot
    attach (status 3), and the object, and what a link points at, are left exactly as they were.
    With the object gone the service starts."""
    write_registry({0: setup_channel(0, MODE, songs("s", 1, FILL, 50))})
    run_tool(tool, "-qS", "0")   # makes the objects' folder, as the package would
    remove_path(qxplayer.SEMAPHORE_PATH)
    for label, make in FOREIGN_OBJECTS.items():
        remove_path(BLOCK_PATH)
        if os.path.exists(qxplayer.LOG_FILE):
            os.unlink(qxplayer.LOG_FILE)
        kept = make()
        before = (object_fingerprint(BLOCK_PATH), object_fingerprint(kept))

        service = Service(binary, name="QovAmp-" + label)
        if label in REPLACED:
            service.wait_active()
            check(object_fingerprint(BLOCK_PATH)[:2] != before[0][:2] and
                  os.path.getsize(BLOCK_PATH) == BLOCK_SIZE, "%s: the object was not replaced" % label)
            check("Removed an unusable shared memory object: QOVAMP_SHARED_MEMORY" in log_text(),
                  "%s: the removal was not logged" % label)
            service.kill()
            remove_path(qxplayer.SEMAPHORE_PATH)
            continue
        code = service.wait_exit(30)
        check(code == EXIT_START_FAILED, "%s: exit status %s, expected %d"
              % (label, code, EXIT_START_FAILED))
        check(service.stderr().startswith("QovAmp: cannot attach the control block"),
              "%s: standard error %r" % (label, service.stderr()))
        log = log_text()
        events = entry_lines(log, " type=7 cat=4 id=0x00000004 Failure to aquire shared memory object")
        check(len(events) == 1, "%s: %d events 4 in the log:\n%s" % (label, len(events), log))
        check("QovAmp version 2.1 has started." not in log, "%s: the start event was logged" % label)
        check(service.stdout() == "", "%s: QovAmp printed %r" % (label, service.stdout()))
        service.check_clean_stderr()
        for words in (["-qS", "0"], ["-cP", "0"], ["-cz"]):
            code, out = run_tool(tool, *words)
            check((code, out) == (EXIT_NO_BLOCK, NO_BLOCK_LINE),
                  "%s: qovampctl %s gave %d %r" % (label, " ".join(words), code, out))
        check((object_fingerprint(BLOCK_PATH), object_fingerprint(kept)) == before,
              "%s: the foreign object was changed" % label)
        check(os.listdir(qxplayer.SHM_DIR) == [os.path.basename(BLOCK_PATH)],
              "%s: %s holds %s" % (label, qxplayer.SHM_DIR, os.listdir(qxplayer.SHM_DIR)))

    remove_path(BLOCK_PATH)
    recv = receivers((0,))
    service = Service(binary)
    service.wait_active()
    recv[0].wait_count(5, 20)
    stop(service)


# ---- the audio directory -----------------------------------------------------------------------

def replace_audio_dir(kind):
    """Moves the audio directory away and leaves nothing, or a file, in its place."""
    os.rename(AUDIO_DIR, AUDIO_DIR + ".away")
    if kind == "file":
        with open(AUDIO_DIR, "w") as f:
            f.write("not a directory\n")


def restore_audio_dir():
    remove_path(AUDIO_DIR)
    os.rename(AUDIO_DIR + ".away", AUDIO_DIR)


def audio_dir_at_start(binary, tool, kind):
    """Without an audio directory at start-up each channel reports its missing playlist and stays
    DISABLED; the service runs, and an enable after the repair plays."""
    s0 = songs("m", 2, 480 * 3, 60)
    write_registry({0: setup_channel(0, MODE, s0), 1: setup_channel(1, MODE, songs("n", 1, 480, 70))})
    replace_audio_dir(kind)
    recv = receivers((0, 1))
    service = Service(binary)
    service.wait_active()
    for ch in (0, 1):
        wait_status(tool, ch, STATE="DISABLED")
    texts = entry_texts(log_text())
    pairs = [texts[i + 1] for i, t in enumerate(texts[:-1]) if t == "Error: could not find songs config file:"]
    check(pairs == ["%s/tracks%02d.cfg" % (AUDIO_DIR, ch) for ch in (0, 1)],
          "missing-playlist entries name %s" % pairs)
    tool_ok(tool, "-cP", "0")
    wait_status(tool, 0, STATE="DISABLED")
    check(recv[0].count() == 0 and recv[1].count() == 0, "a channel streamed without its playlist")

    restore_audio_dir()
    tool_ok(tool, "-cE", "0")
    check_song_run(new_song_run(recv[0], 0), s0[0][1], MODE, complete=False, label="channel 0 after the repair")
    wait_status(tool, 0, STATE="PLAYING", MAX_SONG="02")
    check(service.running(), "QovAmp ended")
    stop(service)


def playlist_unreadable(binary, tool):
    """A folder in place of a playlist is refused at the open: the channel must say so in the
    log, naming the file, and must not start; after the repair an enable plays."""
    s0 = songs("u", 1, 480 * 3, 65)
    setup_channel(0, MODE, s0)
    write_registry({0: {"start": 1, "Mode": MODE}})
    playlist = "%s/tracks00.cfg" % AUDIO_DIR
    os.unlink(playlist)
    os.mkdir(playlist)
    recv = receivers((0,))
    service = Service(binary)
    service.wait_active()
    status = wait_status(tool, 0, MAX_SONG="00")
    check(status["STATE"] != "PLAYING" and recv[0].count() == 0, "channel 0 streams without a playlist")
    check([line for line in log_text().splitlines() if " id=0xC0FF0BB8 " in line and playlist in line],
          "no level-2 entry names the unreadable playlist %s" % playlist)

    os.rmdir(playlist)
    setup_channel(0, MODE, s0)
    tool_ok(tool, "-cE", "0")
    check_song_run(new_song_run(recv[0], 0), s0[0][1], MODE, complete=False, label="channel 0 after the repair")
    stop(service)


def audio_dir_vanishes(binary, tool, kind):
    """The audio directory goes while channel 0 plays its first song: at the song's end each song
    fails to open, the playlist is given up and the channel waits IDLE; channel 1 streams on from
    its open file without a gap. With the directory back, a play starts with the song it halted on."""
    s0 = songs("v", 3, 240 * 30, 80)
    s1 = songs("w", 1, FILL * 4, 90)
    write_registry({0: setup_channel(0, MODE, s0), 1: setup_channel(1, MODE, s1)})
    recv = receivers((0, 1))
    service = Service(binary)
    block = service.wait_active()
    recv[0].wait_count(3, 20)
    replace_audio_dir(kind)
    wait_for(lambda: "Error: Channel [0] Unable to open any files from playlist. Playback halted" in log_text(),
             30, "channel 0 to give its playlist up")
    wait_status(tool, 0, STATE="IDLE", CURRENT_SONG="01", MAX_SONG="03")
    failures = [t for t in entry_texts(log_text()) if "failed to open file" in t]
    expected = ["Error: Channel [0] failed to open file (%d) %s/%s" % (k, AUDIO_DIR, s0[k][0]) for k in (1, 2, 0)]
    check(failures == expected, "open failures:\n%s\nexpected:\n%s" % ("\n".join(failures), "\n".join(expected)))
    runs = split_songs(recv[0].datagrams())
    check(len(runs) == 1, "channel 0 sent %d songs" % len(runs))
    check_song_run(runs[0], s0[0][1], MODE, complete=True, label="channel 0's song before the loss")
    since = recv[1].count()
    recv[1].wait_count(since + 10, 10, "channel 1 to stream on")
    check(block.state(1) == STATE_PLAYING, "channel 1 left PLAYING")

    restore_audio_dir()
    since = recv[0].count()
    tool_ok(tool, "-cP", "0")
    check_song_run(new_song_run(recv[0], since), s0[1][1], MODE, complete=False, label="channel 0 after the repair")
    check_stream(recv[1], s1, "channel 1")
    stop(service)


def unreadable_songs(binary, tool):
    """A song that opens but cannot be read (/proc/self/mem, a regular file whose reads fail):
    the channel logs both failed fills, sends silence with an entry every tenth underrun, gives
    the song up at the 501st and plays the next one. Only regular files open as songs: a FIFO or a
    folder in place of a song fails to open, once per round of the playlist, with its entry, and
    the next song plays at once."""
    good0 = song_bytes(100, 240 * 20)
    good1 = song_bytes(101, 240 * 20)
    good2 = song_bytes(102, 240 * 20)
    os.makedirs(AUDIO_DIR, exist_ok=True)
    os.symlink("/proc/self/mem", os.path.join(AUDIO_DIR, "hole.g7u"))
    os.mkfifo(os.path.join(AUDIO_DIR, "fifo.g7u"))
    os.makedirs(os.path.join(AUDIO_DIR, "folder.g7u"))
    write_registry({0: setup_channel(0, MODE, [("hole.g7u", None), ("good0.g7u", good0)]),
                    1: setup_channel(1, MODE, [("fifo.g7u", None), ("good1.g7u", good1)]),
                    2: setup_channel(2, MODE, [("good2.g7u", good2), ("folder.g7u", None)])})
    recv = receivers((0, 1, 2))
    service = Service(binary)
    service.wait_active()
    wait_for(lambda: len(split_songs(recv[0].datagrams())) >= 2, 60, "channel 0 to give the unreadable song up")
    log = log_text()
    for index in (0, 1):
        check("Channel [0]: Error in reading the file at index %d" % index in log,
              "no failed-fill entry for buffer %d" % index)
    strikes = [int(line.rsplit("(", 1)[1].split()[0]) for line in log.splitlines()
               if "ERROR: Channel (0) - underrun file input buffers" in line]
    check(strikes == list(range(0, 501, 10)), "underrun entries at strikes %s" % strikes)
    runs = split_songs(recv[0].datagrams())
    check(len(runs[0]) == 500, "%d silence packets before the give-up, expected 500" % len(runs[0]))
    for k, d in enumerate(runs[0]):
        check(d[2:4] == k.to_bytes(2, "big") and d[12:] == silence(MODE), "silence packet %d is wrong" % k)
    check_song_run(runs[1], good0, MODE, complete=False, label="channel 0's next song")

    # Channels 1 and 2 go round their playlists: one failed open of the FIFO or the folder, then
    # the good song, each time; nothing is read from either and nothing else is sent.
    for ch, song, bad, good in ((1, 0, "fifo.g7u", good1), (2, 1, "folder.g7u", good2)):
        failures = [t for t in entry_texts(log) if "Channel [%d] " % ch in t and "open" in t]
        runs = split_songs(recv[ch].datagrams())
        check(set(failures) == {"Error: Channel [%d] failed to open file (%d) %s/%s" % (ch, song, AUDIO_DIR, bad)},
              "channel %d open failures %s" % (ch, sorted(set(failures))))
        check(len(runs) >= 2 and len(failures) - len(runs) in (-1, 0, 1),
              "%d open failures for %d rounds of channel %d's playlist" % (len(failures), len(runs), ch))
        check_stream(recv[ch], [(bad, good)], "channel %d" % ch)
        check("Channel [%d]: Error in reading" % ch not in log and "Channel (%d) - underrun" % ch not in log,
              "channel %d read from %s" % (ch, bad))
    stop(service)


def forge_record(channel, offset, data):
    """Writes bytes into a channel's record of the block, as any process of the group can."""
    block = qxplayer.Block()
    at = channel * qxplayer.RECORD_SIZE + offset
    block.mem[at:at + len(data)] = data
    return block


OFF_SONG_FILE, OFF_UDP_SOCKET, OFF_PLAYLIST = 8, 24, 56


def block_forged_playlist(binary, tool):
    """Another process writes a pointer and a song count into channel 0's record: a skip forward
    plays the channel's own next song, and the service neither follows the pointer nor crashes."""
    s0 = songs("f", 2, FILL + 480, 120)
    s1 = songs("g", 1, FILL * 4, 125)
    write_registry({0: setup_channel(0, MODE, s0), 1: setup_channel(1, MODE, s1)})
    recv = receivers((0, 1))
    service = Service(binary)
    service.wait_active()
    recv[0].wait_count(5, 20)
    forge_record(0, OFF_PLAYLIST, (0x4141414141414141).to_bytes(8, "little"))
    forge_record(0, qxplayer.OFF_SONG_COUNT, (60000).to_bytes(2, "little"))
    since = recv[0].count()
    tool_ok(tool, "-csF", "0")
    check_song_run(new_song_run(recv[0], since), s0[1][1], MODE, complete=False,
                   label="channel 0's next song after the forged pointer")
    check(service.running(), "QovAmp ended after following a forged pointer")
    wait_status(tool, 0, STATE="PLAYING", CURRENT_SONG="01", MAX_SONG="02")
    check_stream(recv[1], s1, "channel 1")
    stop(service)


def block_forged_socket(binary, tool):
    """Another process copies channel 1's socket and file handle into channel 0's record: a stop of
    channel 0 closes only channel 0's own, and channel 1 streams on without a gap."""
    s0 = songs("h", 1, FILL * 4, 130)
    s1 = songs("i", 1, FILL * 4, 135)
    write_registry({0: setup_channel(0, MODE, s0), 1: setup_channel(1, MODE, s1)})
    recv = receivers((0, 1))
    service = Service(binary)
    block = service.wait_active()
    for ch in (0, 1):
        recv[ch].wait_count(5, 20)
    record1 = qxplayer.RECORD_SIZE
    forge_record(0, OFF_UDP_SOCKET, bytes(block.mem[record1 + OFF_UDP_SOCKET:record1 + OFF_UDP_SOCKET + 4]))
    forge_record(0, OFF_SONG_FILE, bytes(block.mem[record1 + OFF_SONG_FILE:record1 + OFF_SONG_FILE + 8]))
    tool_ok(tool, "-cS", "0")
    wait_status(tool, 0, STATE="IDLE")
    since = recv[1].count()
    recv[1].wait_count(since + 20, 10, "channel 1 to stream on after channel 0's stop")
    check_stream(recv[1], s1, "channel 1")
    check(len(split_songs(recv[1].datagrams())) == 1, "channel 1 restarted its song")
    since = recv[0].count()
    tool_ok(tool, "-cP", "0")
    check_song_run(new_song_run(recv[0], since), s0[0][1], MODE, complete=False, label="channel 0 played again")
    for ch in (0, 1):
        for _, src, _ in recv[ch].snapshot():
            check(src == 2218 + 4 * ch, "channel %d sent from port %d" % (ch, src))
    stop(service)


def block_config_changed_storm(binary, tool):
    """Another process keeps writing "playlist changed" into channel 0's record, as -cX does, while
    the channel moves from song to song: each play reloads the playlist at most once, so one tick
    never reloads it over and over, and channel 1 streams on."""
    s0 = songs("k", 2, 240 * 20, 140)
    s1 = songs("l", 1, FILL * 40, 145)
    write_registry({0: setup_channel(0, MODE, s0), 1: setup_channel(1, MODE, s1)}, logging=15)
    recv = receivers((0, 1))
    service = Service(binary)
    service.wait_active()
    for ch in (0, 1):
        recv[ch].wait_count(5, 20)
    spinner = qxplayer.spin_writes(0, qxplayer.OFF_CONFIG_STATE, 2, 4)
    check(spinner.wait(30) == 0, "the writing process failed")
    check(service.running(), "QovAmp ended while the playlist was marked changed over and over")
    texts = entry_texts(log_text())
    plays = sum(t.startswith("Channel [0] Start streaming") for t in texts)
    enables = sum(t == "Enable Channel 0" for t in texts)
    print("%d song starts and %d playlist loads on channel 0" % (plays, enables))
    check(plays >= 3, "channel 0 started only %d songs" % plays)
    check(enables <= plays + 1, "%d playlist loads for %d song starts" % (enables, plays))
    since = recv[1].count()
    recv[1].wait_count(since + 20, 10, "channel 1 to stream on")
    check_stream(recv[1], s1, "channel 1")
    stop(service)


OFF_OPEN_FAILURES = 66


def block_open_failures_reset(binary, tool):
    """Another process keeps writing 0 into channel 0's count of failed opens while the channel tries
    a playlist of missing songs: the channel gives up after one round of it, and channel 1 streams
    on."""
    names = ["gone%d.g7u" % k for k in range(3)]
    s1 = songs("m", 1, FILL * 40, 150)
    write_registry({0: setup_channel(0, MODE, [(n, None) for n in names], start=0),
                    1: setup_channel(1, MODE, s1)})
    recv = receivers((0, 1))
    service = Service(binary)
    block = service.wait_active()
    recv[1].wait_count(5, 20)
    spinner = qxplayer.spin_writes(0, OFF_OPEN_FAILURES, 0, 4)
    block.post(0, qxplayer.ACTION_PLAY)
    check(spinner.wait(30) == 0, "the writing process failed")
    wait_for(lambda: "Error: Channel [0] Unable to open any files from playlist. Playback halted" in log_text(),
             10, "channel 0 to give its playlist up")
    check(service.running(), "QovAmp ended")
    failures = [t for t in entry_texts(log_text()) if "failed to open file" in t]
    check(len(failures) == len(names), "%d failed opens for one play of %d missing songs"
          % (len(failures), len(names)))
    since = recv[1].count()
    recv[1].wait_count(since + 20, 10, "channel 1 to stream on")
    check_stream(recv[1], s1, "channel 1")
    stop(service)


# ---- a song file cut short under a playing channel ---------------------------------------------

def payloads_after_cut(original, cut_to, fills_before):
    """What a channel sends for a song cut to `cut_to` bytes once it had read `fills_before` fills
    of the original: those fills whole, then what the shorter file still holds."""
    read_before = min(fills_before * FILL, len(original))
    return expected_payloads(original[:max(cut_to, read_before)], MODE)


def song_truncated(binary, tool, cut_label):
    """A song file cut short while it streams: the channel sends what it had read, then what the
    file still holds, padded with 0xFF and nothing else, and moves on to the next song; on its next
    turn the song plays as it now stands. Channel 1 streams on without a gap."""
    long_song = song_bytes(110, FILL * 5 + 1234)
    cut_to = {"mid_fill": FILL * 2 + 12345, "empty": 0}[cut_label]
    s0 = [("long.g7u", long_song), ("next.g7u", song_bytes(111, 240 * 25 + 7))]
    s1 = songs("x", 1, FILL * 3, 112)
    write_registry({0: setup_channel(0, MODE, s0), 1: setup_channel(1, MODE, s1)}, logging=15)
    recv = receivers((0, 1))
    service = Service(binary)
    service.wait_active()
    recv[0].wait_count(5, 20)
    os.truncate(os.path.join(AUDIO_DIR, "long.g7u"), cut_to)
    seen = recv[0].count()
    print("cut to %d bytes after %d packets" % (cut_to, seen))
    wait_for(lambda: len(split_songs(recv[0].datagrams())) >= 5, 60, "channel 0 to play on past the cut song")

    runs = split_songs(recv[0].datagrams())
    fills = range(2, len(long_song) // FILL + 2)   # the start of a song reads two fills
    options = [payloads_after_cut(long_song, cut_to, n) for n in fills]
    got = [d[12:] for d in runs[0]]
    check(got in options, "the cut song sent %d packets that match no possible reading (cut after %d packets)"
          % (len(got), seen))
    for k, d in enumerate(runs[0]):
        check(d[:4] == bytes([0x80, 0, k >> 8, k & 0xFF]) and d[4:8] == (240 * k).to_bytes(4, "big"),
              "the cut song's packet %d has a wrong header" % k)
    print("the cut song sent %d packets, as after reading %d fills of the original"
          % (len(got), fills[options.index(got)]))
    now = [("long.g7u", long_song[:cut_to]), s0[1]]
    order = [now[1], now[0], now[1]] if cut_to else [now[1], now[1], now[1]]
    for i, (name, data) in enumerate(order, start=1):
        check_song_run(runs[i], data, MODE, complete=True, label="run %d (%s)" % (i, name))
    log = log_text()
    check("INFORMATION: Channel [0] EOF" in log, "no EOF entry for the cut song")
    check("Channel [0] Start streaming %s/next.g7u " % AUDIO_DIR in log, "no start entry for the next song")
    check("Error in reading the file" not in log, "a fill failed")
    check_stream(recv[1], s1, "channel 1")
    stop(service)


SCENARIOS = {
    "registry_garbled": registry_garbled,
    "shared_block_size": shared_block_size,
    "unreadable_songs": unreadable_songs,
    "block_forged_playlist": block_forged_playlist,
    "block_forged_socket": block_forged_socket,
    "block_config_changed_storm": block_config_changed_storm,
    "block_open_failures_reset": block_open_failures_reset,
    "playlist_unreadable": playlist_unreadable,
}
for _name in FAULT_NAMES:
    SCENARIOS["log_folder_" + _name] = (lambda n: lambda b, t: log_folder(b, t, n))(_name)
for _kind in UNREADABLE_REGISTRIES:
    SCENARIOS["registry_" + _kind] = (lambda k: lambda b, t: registry_unreadable(b, t, k))(_kind)
for _kind in ("missing", "file"):
    SCENARIOS["audio_dir_%s_at_start" % _kind] = (lambda k: lambda b, t: audio_dir_at_start(b, t, k))(_kind)
    SCENARIOS["audio_dir_%s_while_playing" % _kind] = (lambda k: lambda b, t: audio_dir_vanishes(b, t, k))(_kind)
for _cut in ("mid_fill", "empty"):
    SCENARIOS["song_truncated_" + _cut] = (lambda c: lambda b, t: song_truncated(b, t, c))(_cut)

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
