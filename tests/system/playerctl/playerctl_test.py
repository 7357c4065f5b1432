#!/usr/bin/env python3
"""End-to-end tests of qovampctl against the real QovAmp, inside the namespace sandbox.

    playerctl_test.py QOVAMP_BINARY QOVAMPCTL_BINARY SCENARIO

A request goes from the tool through the shared control block to the service's tick; the tests
watch its effect in the tool's status block and in the RTP stream received on a real UDP socket.
"""
import grp
import os
import subprocess
import sys
import time

from qxplayer import (
    EXIT_NORMAL, MEMBER_UID, SANITIZER_MARKS, SEMAPHORE_PATH, TEST_GROUP, Block, Receiver, Service,
    as_user, block_exists,
    check, check_song_run, dst_port, log_text, new_song_run, run_scenarios, run_together, run_tool,
    setup_channel, song_bytes, status_of, stop, tool_ok, wait_for, wait_status,
    write_playlist, write_registry, write_song)
from qxtest import REGISTRY

MODE = 2
SONG_BYTES = 24000 * 2   # 200 packets, 6 seconds: no song ends while a check looks at it


def songs_for(channel, count, prefix):
    return [("%s%d.g7u" % (prefix, i), song_bytes(100 * channel + i + 1, SONG_BYTES)) for i in range(count)]


def quiet(recv, what):
    before = recv.count()
    time.sleep(0.3)
    check(recv.count() == before, "port %d still receives packets after %s" % (recv.port, what))


def start(binary, channels):
    write_registry(channels)
    service = Service(binary)
    service.wait_active()
    return service


# ---- scenarios ---------------------------------------------------------------------------------

def inactive(binary, tool):
    """Without a running service every call answers STATE:INACTIVE SERVER with status 2."""
    for words in (["-qS", "1"], ["-x"], ["-cz"], ["-cP3", "2"], []):
        code, out = run_tool(tool, *words)
        check((code, out) == (2, "STATE:INACTIVE SERVER"),
              "qovampctl %s gave %d %r" % (" ".join(words), code, out))
    check(block_exists(), "-cz removed the block of an inactive service")


def requests(binary, tool):
    """The road of a request: play, pause and resume, stop, skip forward and back, and play from
    a track, each seen in the status block and in the stream."""
    s = songs_for(2, 5, "r")
    service = start(binary, {2: setup_channel(2, MODE, s, start=0)})
    recv = Receiver(dst_port(2))
    st = status_of(tool, 2)
    for key, value in (("STATE", "IDLE"), ("CONFIG", "1"), ("CHANID", "02"), ("CURRENT_SONG", "00"),
                       ("CODEC", "02"), ("STARTUP", "00"), ("MAX_SONG", "05"), ("MAX_CHAN", "03")):
        check(st.get(key) == value, "status %s is %r, expected %r" % (key, st.get(key), value))
    code, out = run_tool(tool, "-qR", "2")
    lines = out.split("\n")
    check(code == 0 and len(lines) == 4 and lines[2:] == ["", ""], "RTP block %r" % out)
    check(lines[0].startswith("RTP_SRC:") and lines[0].endswith(" PORT:2226"), "RTP_SRC line %r" % lines[0])
    check(lines[1] == "RTP_DST:127.0.0.1 PORT:2224", "RTP_DST line %r" % lines[1])
    check(recv.count() == 0, "an IDLE channel streamed")

    # play: the next tick starts song 0 with sequence 0
    posted = time.monotonic()
    tool_ok(tool, "-cP", "2")
    run = new_song_run(recv, 0)
    first_at = recv.snapshot()[0][0]
    print("first packet %.1f ms after the play was posted" % ((first_at - posted) * 1000))
    check_song_run(run, s[0][1], MODE, complete=False, label="song 0 after play")
    wait_status(tool, 2, STATE="PLAYING", CURRENT_SONG="00")

    # pause and resume
    tool_ok(tool, "-cp", "2")
    wait_status(tool, 2, STATE="PAUSED")
    tool_ok(tool, "-cp", "2")
    wait_status(tool, 2, STATE="PLAYING")

    # stop
    tool_ok(tool, "-cS", "2")
    wait_status(tool, 2, STATE="IDLE")
    quiet(recv, "a stop")

    # skip forward from IDLE plays the next song; skip back returns
    for words, song in ((["-csF", "2"], 1), (["-csF", "2"], 2), (["-csB", "2"], 1)):
        since = recv.count()
        tool_ok(tool, *words)
        run = new_song_run(recv, since)
        check_song_run(run, s[song][1], MODE, complete=False, label="song %d after %s" % (song, words))
        wait_status(tool, 2, STATE="PLAYING", CURRENT_SONG="%02d" % song)

    # play from track 7 of five songs plays song 2 (a play from a track starts even when playing)
    since = recv.count()
    tool_ok(tool, "-cP7", "2")
    run = new_song_run(recv, since)
    check_song_run(run, s[2][1], MODE, complete=False, label="track 7 of 5")
    wait_status(tool, 2, STATE="PLAYING", CURRENT_SONG="02")
    check("Channel [2] Action:2" in log_text(), "the service did not log the play request")
    stop(service)


def reload_playlist(binary, tool):
    """-cX marks the playlist changed; the next play reads the edited playlist."""
    s = songs_for(1, 2, "p")
    service = start(binary, {1: setup_channel(1, MODE, s, start=1)})
    recv = Receiver(dst_port(1))
    wait_status(tool, 1, STATE="PLAYING", MAX_SONG="02", CONFIG="1")
    edited = songs_for(1, 3, "q")
    for name, data in edited:
        write_song(name, data)
    write_playlist(1, [name for name, _ in edited])
    tool_ok(tool, "-cX", "1")
    wait_status(tool, 1, STATE="PLAYING", CONFIG="2", MAX_SONG="02")
    tool_ok(tool, "-cS", "1")
    wait_status(tool, 1, STATE="IDLE")
    since = recv.count()
    tool_ok(tool, "-cP", "1")
    run = new_song_run(recv, since)
    check_song_run(run, edited[0][1], MODE, complete=False, label="first song of the edited playlist")
    wait_status(tool, 1, STATE="PLAYING", CONFIG="1", MAX_SONG="03", CURRENT_SONG="00")
    stop(service)


def disable_enable(binary, tool):
    """-cD takes a channel out of service (and wins over -cE); -cE brings it back playing."""
    s = songs_for(0, 2, "d")
    service = start(binary, {0: setup_channel(0, MODE, s, start=1)})
    recv = Receiver(dst_port(0))
    wait_status(tool, 0, STATE="PLAYING")
    recv.wait_count(3, 10)
    tool_ok(tool, "-cE", "-cD", "0")
    wait_status(tool, 0, STATE="DISABLED")
    quiet(recv, "a disable")
    tool_ok(tool, "-cP", "0")          # a disabled channel carries out only an enable
    time.sleep(0.2)
    wait_status(tool, 0, STATE="DISABLED")
    quiet(recv, "a play on a disabled channel")
    since = recv.count()
    tool_ok(tool, "-cE", "0")
    run = new_song_run(recv, since)
    check_song_run(run, s[0][1], MODE, complete=False, label="song 0 after the enable")
    wait_status(tool, 0, STATE="PLAYING", CONFIG="1", MAX_SONG="02")
    stop(service)


def cleanup(binary, tool):
    """-cz removes the block object; the service streams on from its own mapping, and the next
    tool run, finding a fresh block, reports the service inactive."""
    service = start(binary, {0: setup_channel(0, MODE, songs_for(0, 1, "z"), start=1)})
    recv = Receiver(dst_port(0))
    recv.wait_count(3, 10)
    tool_ok(tool, "-cz")
    check(not block_exists(), "the block object is still there after -cz")
    before = recv.count()
    recv.wait_count(before + 10, 10, "the service to keep streaming")
    code, out = run_tool(tool, "-qS", "0")
    check((code, out) == (2, "STATE:INACTIVE SERVER"), "after -cz: %d %r" % (code, out))
    check(service.running(), "the service ended after -cz")
    code = service.terminate()
    check(code == EXIT_NORMAL, "QovAmp exit status %s after -cz" % code)
    check("Shutdown Complete." in log_text(), "no \"Shutdown Complete.\" after -cz")
    service.check_clean_stderr()


def cleanup_by_member(binary, tool):
    """-cz run by a member of the group, who does not own the block, removes the block and its
    semaphore all the same and exits 0 without a word; the service streams on."""
    os.environ["QX_SHM_GROUP"] = TEST_GROUP
    service = start(binary, {0: setup_channel(0, MODE, songs_for(0, 1, "m"), start=1)})
    recv = Receiver(dst_port(0))
    recv.wait_count(3, 10)
    check(os.stat(SEMAPHORE_PATH).st_uid == 0, "the semaphore is not root's")
    done = subprocess.run(as_user(MEMBER_UID, [grp.getgrnam(TEST_GROUP).gr_gid]) + [tool, "-cz"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
    check((done.returncode, done.stdout, done.stderr) == (0, b"", b""),
          "-cz by a member: %d %r %r" % (done.returncode, done.stdout, done.stderr))
    check(not block_exists() and not os.path.exists(SEMAPHORE_PATH),
          "-cz by a member left the block or the semaphore")
    before = recv.count()
    recv.wait_count(before + 10, 10, "the service to keep streaming")
    code = service.terminate()
    check(code == EXIT_NORMAL, "QovAmp exit status %s after -cz" % code)
    service.check_clean_stderr()


def concurrent(binary, tool):
    """Fifty tool runs posting and querying at once: each exits 0, the service keeps running and
    answers afterwards."""
    service = start(binary, {ch: setup_channel(ch, MODE, songs_for(ch, 3, "c%d_" % ch), start=1)
                             for ch in (0, 1, 2)})
    recv = {ch: Receiver(dst_port(ch)) for ch in (0, 1, 2)}
    for ch in (0, 1, 2):
        wait_status(tool, ch, STATE="PLAYING")
    words = [["-qS", "0"], ["-qSqR", "1"], ["-cp", "0"], ["-csF", "1"], ["-csB", "2"],
             ["-cP", "2"], ["-cS", "1"], ["-cX", "0"], ["-cP4", "0"], ["-cE", "2"], ["-cD", "1"]]
    procs = [subprocess.Popen([tool] + words[i % len(words)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for i in range(50)]
    for i, p in enumerate(procs):
        out, err = p.communicate(timeout=60)
        what = "run %d (qovampctl %s)" % (i, " ".join(words[i % len(words)]))
        check(p.returncode == 0, "%s exited with %d: %r" % (what, p.returncode, out))
        for mark in SANITIZER_MARKS:
            check(mark not in err.decode(errors="replace"), "%s: sanitizer report\n%s" % (what, err.decode()))
    check(service.running(), "the service ended during the fifty runs")
    check(Block().server_active() == 1, "the service is no longer marked active")
    for ch in (0, 1, 2):
        tool_ok(tool, "-cE", str(ch))
        wait_status(tool, ch, STATE="PLAYING", CONFIG="1")
    for ch in (0, 1, 2):
        since = recv[ch].count()
        recv[ch].wait_count(since + 5, 10, "channel %d to stream after the fifty runs" % ch)
    stop(service)


def storm(binary, tool):
    """Rounds of 48 tool runs posting at the same moment: every post is made (none times out on the
    semaphore), every run exits 0 and prints nothing, and the service takes the requests."""
    rounds, tools = 10, 48
    write_registry({ch: setup_channel(ch, MODE, songs_for(ch, 3, "s%d_" % ch), start=1)
                    for ch in (0, 1, 2)}, logging=15)
    service = Service(binary)
    service.wait_active()
    block = Block()
    for ch in (0, 1, 2):
        wait_status(tool, ch, STATE="PLAYING")
    commands = ["-csF", "-csB", "-cP", "-cP1", "-cp"]
    attempts_before = log_text().count("Cmd Attempt")
    taken_before = log_text().count("] Action:")
    for r in range(rounds):
        word_lists = [[commands[(r + i) % len(commands)], str(i % 3)] for i in range(tools)]
        for words, code, out, err in run_together(tool, word_lists):
            check((code, out, err) == (0, "", ""),
                  "qovampctl %s: exit %s, output %r, error %r" % (" ".join(words), code, out, err))
        wait_for(lambda: all(block.action(ch) == 255 for ch in (0, 1, 2)), 5,
                 "the service to take the last request of round %d" % r)
    log = log_text()
    lost = log.count("Error: Timeout on Mutex") + log.count("Wait Failed Code")
    check(lost == 0, "%d of %d posts were lost on the semaphore" % (lost, rounds * tools))
    attempts = log.count("Cmd Attempt") - attempts_before
    check(attempts == rounds * tools,
          "%d posts attempted, expected %d" % (attempts, rounds * tools))
    check(log.count("] Action:") - taken_before >= rounds * 3,
          "the service took fewer requests than one per channel and round")
    check(service.running(), "the service ended during the storm")
    stop(service)


def put_registry(text):
    """Puts `text` in place of the registry file; None: no file; "folder": a folder there."""
    if os.path.isdir(REGISTRY):
        os.rmdir(REGISTRY)
    elif os.path.exists(REGISTRY):
        os.remove(REGISTRY)
    if text == "folder":
        os.mkdir(REGISTRY)
    elif text is not None:
        with open(REGISTRY, "w") as f:
            f.write(text)


def quiet_stderr(binary, tool):
    """The tool never writes to standard error, whatever is wrong with the registry: a missing
    file, a folder in its place, lines that cannot be read, values that are not numbers."""
    service = start(binary, {0: setup_channel(0, MODE, songs_for(0, 1, "q"), start=1)})
    wait_status(tool, 0, STATE="PLAYING")
    key = "[Services\\QovAmp\\Parameters]\n"
    cases = [
        ("missing", None),
        ("a folder", "folder"),
        ("a value outside any section", "Logging = 2\n" + key + "MaxChannels = 3\n"),
        ("a broken section line", "[Services\\QovAmp\n" + key + "MaxChannels = 3\n"),
        ("values that are not numbers", key + "Logging = loud\nMaxChannels = three\n"),
    ]
    runs = [(["-qS", "0"], "STATE:PLAYING"), (["-cP", "0"], ""), (["-x"], "NAME")]
    for what, text in cases:
        put_registry(text)
        for words, want in runs:
            proc = subprocess.run([tool] + words, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=20)
            out, err = proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")
            check(err == "", "registry %s: qovampctl %s wrote to standard error: %r"
                  % (what, " ".join(words), err))
            check(want in out,
                  "registry %s: qovampctl %s printed %r" % (what, " ".join(words), out))
    check(service.running(), "the service ended")
    put_registry(None)
    service.terminate()
    proc = subprocess.run([tool, "-qS", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=20)
    check((proc.returncode, proc.stderr) == (2, b""),
          "inactive service, no registry: exit %d, error %r" % (proc.returncode, proc.stderr))


SCENARIOS = {
    "inactive": inactive,
    "requests": requests,
    "reload_playlist": reload_playlist,
    "disable_enable": disable_enable,
    "cleanup": cleanup,
    "cleanup_by_member": cleanup_by_member,
    "concurrent": concurrent,
    "storm": storm,
    "quiet_stderr": quiet_stderr,
}

# 48 runs at once of a tool slowed many times by ThreadSanitizer can stall a holder of the semaphore
# past the library's 100 ms wait; the storm checks that normal runs lose no post.
NORMAL_BUILD_ONLY = {"storm"}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv, normal_build_only=NORMAL_BUILD_ONLY))
