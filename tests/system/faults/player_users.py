#!/usr/bin/env python3
"""Local users against QovAmp's named objects and sockets, inside the namespace sandbox.

    player_users.py QOVAMP QOVAMPCTL SCENARIO

A member of the objects' group cuts the control block or its semaphore short, or writes another
destination into the block; a user outside the group takes the names the service needs before it
starts, or binds a channel's source port while the channel moves from song to song. The service
must keep streaming where the registry says, start again after a crash, and never use what a user
outside the group made.
"""
import grp
import hashlib
import os
import stat
import struct
import subprocess
import sys

import qxtest
from qxplayer import (
    ACTION_PLAY, BLOCK_PATH, BLOCK_SIZE, CODECS, EXIT_NORMAL, EXIT_SECOND_INSTANCE,
    EXIT_START_FAILED, LOG_FILE, MEMBER_UID, OFF_ACTION, OFF_DST_ADDR, OFF_DST_PORT, OFF_SRC_PORT,
    OFF_SERVER_ACTIVE, OFF_STATE, OUTSIDER_UID, SEMAPHORE_PATH, SERVICE_UID, SHM_DIR, STATE_IDLE, TEST_GROUP, Receiver,
    Service, as_user, check, dst_port, log_text, receivers, run_scenarios, run_tool, setup_channel, song_bytes, split_songs, stop,
    tool_ok, wait_for, wait_status, write_registry)

MODE = 2
FILL = CODECS[MODE][2]
# Where earlier versions kept the objects: a folder every user may write.
OLD_OBJECTS = ["/dev/shm/QOVAMP_SHARED_MEMORY", "/dev/shm/qxsem.MutexToProtectQovAmpApi"]
NO_BLOCK = (3, "STATE:ERROR - CONTROL BLOCK NOT ATTACHED\n")


def songs(prefix, count, length, seed):
    return [("%s%d.g7u" % (prefix, i), song_bytes(seed + i, length)) for i in range(count)]


def group_id():
    return grp.getgrnam(TEST_GROUP).gr_gid


def use_group(with_group):
    """The objects' group of the service and of every tool run: TEST_GROUP, or none."""
    os.environ["QX_SHM_GROUP"] = TEST_GROUP if with_group else ""


def run_as(prefix, argv):
    done = subprocess.run(prefix + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def member():
    return as_user(MEMBER_UID, [group_id()])


def fingerprint(path):
    st = os.lstat(path)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return (st.st_ino, st.st_size, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, digest)


# A Python that other users may run: the test's own may lie in a folder of root's.
OTHERS_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def python_as(prefix, code, *args):
    """Runs a few lines of Python as another user; its standard output."""
    status, out, err = run_as(prefix, [OTHERS_PYTHON, "-c", code] + [str(a) for a in args])
    check(status == 0, "python as %s failed: %s" % (prefix, err))
    return out


# ---- a block or semaphore cut short ------------------------------------------------------------

def playing_again(tool, recv):
    """Every channel plays (their "start" is 1) and streams. Until the service has set its block
    right, the tool may find it inactive."""
    def shows_playing(ch):
        code, out = run_tool(tool, "-qS", str(ch))
        return code == 0 and out.startswith("STATE:PLAYING\n")

    for ch, r in recv.items():
        wait_for(lambda: shows_playing(ch), 20, "channel %d to show PLAYING" % ch, interval=0.2)
        since = r.count()
        r.wait_count(since + 10, 10, "channel %d to stream" % ch)


FLICKER = """
import os, sys, time
path, size, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end, cuts = time.monotonic() + seconds, 0
while time.monotonic() < end:
    os.truncate(path, 0)
    os.truncate(path, size)
    cuts += 1
print("cut and given back %d times" % cuts)
"""


def block_cut(binary, tool):
    """A member of the group grows the running service's block, cuts it by a byte and cuts it to
    half: the service runs on, sets the size back within its 5-second wait step and plays its
    channels again; a semaphore cut to nothing is replaced. After the service is killed, a block and
    a semaphore left cut short do not keep the next start from working, and its clean stop removes
    both."""
    use_group(True)
    s = {ch: songs("c%d_" % ch, 2, FILL * 2, 160 + 10 * ch) for ch in (0, 1)}
    write_registry({ch: setup_channel(ch, MODE, s[ch]) for ch in (0, 1)})
    recv = receivers((0, 1))
    service = Service(binary)
    service.wait_active()
    playing_again(tool, recv)
    for label, size in (("grown by a page", BLOCK_SIZE + 4096), ("cut by a byte", BLOCK_SIZE - 1),
                        ("cut to half", BLOCK_SIZE // 2)):
        code, _, err = run_as(member(), ["truncate", "-s", str(size), BLOCK_PATH])
        check(code == 0, "the member could not resize the block: %s" % err)
        wait_for(lambda: os.path.getsize(BLOCK_PATH) == BLOCK_SIZE, 10,
                 "the block's size to be set back after it was %s" % label)
        check(service.running(), "QovAmp ended after its block was %s" % label)
        playing_again(tool, recv)
        print("block %s: set back, channels playing" % label)
    # Cut and given back over and over: the service's own accesses meet cuts that the member has
    # already mended.
    print(python_as(member(), FLICKER, BLOCK_PATH, BLOCK_SIZE, 2).strip())
    check(service.running(), "QovAmp ended while its block was cut and given back over and over")
    playing_again(tool, recv)
    code, _, err = run_as(member(), ["truncate", "-s", "0", SEMAPHORE_PATH])
    check(code == 0, "the member could not cut the semaphore: %s" % err)
    wait_for(lambda: run_tool(tool, "-qS", "1")[0] == 0, 10, "the tool to attach after the semaphore was cut",
             interval=0.2)
    tool_ok(tool, "-cS", "1")
    wait_status(tool, 1, STATE="IDLE")
    log = log_text()
    for text in ("Removed an unusable semaphore object: MutexToProtectQovAmpApi",
                 "Shared memory object resized from outside - size set back",
                 "Shared memory object cut short or cleared from outside - channels enabled again"):
        check(text in log, "no entry %r" % text)

    service.kill()
    os.truncate(BLOCK_PATH, BLOCK_SIZE // 2)
    os.truncate(SEMAPHORE_PATH, 0)
    restarted = Service(binary)
    restarted.wait_active()
    playing_again(tool, {0: recv[0]})
    tool_ok(tool, "-cS", "0")
    wait_status(tool, 0, STATE="IDLE")
    log = log_text()
    for text in ("Removed an unusable shared memory object: QOVAMP_SHARED_MEMORY",
                 "Removed an unusable semaphore object: MutexToProtectQovAmpApi"):
        check(log.count(text) >= 1, "no entry %r at the restart" % text)
    code = restarted.terminate()
    check(code == EXIT_NORMAL, "exit status %s after the restart, expected %d" % (code, EXIT_NORMAL))
    check(os.listdir(SHM_DIR) == [], "left in %s after a clean stop: %s" % (SHM_DIR, os.listdir(SHM_DIR)))
    restarted.check_clean_stderr()


# ---- a full objects' folder -----------------------------------------------------------------------

# A member of the group fills the objects' file system, then takes the block's pages: it cuts the
# block to nothing or punches a hole over all of it, and fills the pages freed, until the block
# stays without them (the service, faulting first, may get them back before the fill).
FILL_FOLDER = """
import ctypes, os, sys, time
block, filler, how = sys.argv[1], sys.argv[2], sys.argv[3]
def fill():
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        while os.write(fd, b"x" * 4096) > 0:
            pass
    except OSError:
        pass
    os.close(fd)
fill()
"""
TAKE_PAGES = FILL_FOLDER + """
libc = ctypes.CDLL(None, use_errno=True)
for attempt in range(100):
    fd = os.open(block, os.O_RDWR)
    size = os.fstat(fd).st_size
    if how == "cut":
        os.ftruncate(fd, 0)
    else:   # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE
        libc.fallocate(fd, 3, ctypes.c_long(0), ctypes.c_long(size))
    os.close(fd)
    fill()
    time.sleep(0.1)
    st = os.stat(block)
    if st.st_size == 0 or st.st_blocks * 512 < st.st_size:
        print("block without its pages after %d attempts (%s)" % (attempt + 1, how))
        break
else:
    print("the pages could not be taken")
"""
PRIVATE_ENTRY = ("Shared memory object cut short or holed and no room to restore it - running on "
                 "private memory until it can be restored")
LOST_ENTRY = "Shared memory object cut short or cleared from outside - channels enabled again"


def small_objects_folder(pages):
    """The objects' folder on a tmpfs of `pages` pages of its own, as the group's folder."""
    os.makedirs(SHM_DIR, exist_ok=True)
    options = "size=%d,mode=2770,gid=%d" % (pages * 4096, group_id())
    check(subprocess.run(["mount", "-t", "tmpfs", "-o", options, "qxfull", SHM_DIR]).returncode == 0,
          "no tmpfs could be mounted at " + SHM_DIR)


def block_full(binary, tool):
    """The objects' file system is full and a member takes the block's pages, by a cut and by a
    punched hole: the service runs on its own memory, logs it, keeps streaming, and has the block
    again once room comes back. Killed while the folder is full and the block holed, it starts
    again on a new block; with no room even for that, the start ends with a status the unit
    restarts after (not 218) and says why on standard error."""
    use_group(True)
    small_objects_folder(48)   # the block's 36 pages, the semaphore's and a little more
    filler = SHM_DIR + "/filler"
    write_registry({0: setup_channel(0, MODE, songs("f", 2, FILL * 2, 210))})
    recv = receivers((0,))
    service = Service(binary)
    service.wait_active()
    playing_again(tool, recv)
    for how in ("cut", "hole"):
        print(python_as(member(), TAKE_PAGES, BLOCK_PATH, filler, how).strip())
        recv[0].wait_count(recv[0].count() + 30, 10, "channel 0 to stream without its block's pages")
        wait_for(lambda: log_text().count(PRIVATE_ENTRY) >= (1 if how == "cut" else 2), 15,
                 "the entry that the service runs on its own memory (%s)" % how, interval=0.2)
        check(service.running(), "QovAmp ended when its block lost its pages (%s)" % how)
        code, out = run_tool(tool, "-qS", "0")
        print("full, %s: the service runs on; qovampctl -qS 0 gives %d %r" % (how, code, out[:20]))
        os.unlink(filler)
        wait_for(lambda: log_text().count(LOST_ENTRY) >= (1 if how == "cut" else 2), 15,
                 "the block to be restored once room came back (%s)" % how, interval=0.2)
        st = os.stat(BLOCK_PATH)
        check(st.st_size == BLOCK_SIZE and st.st_blocks * 512 >= BLOCK_SIZE,
              "the block was not given its pages back: %d bytes, %d blocks" % (st.st_size, st.st_blocks))
        playing_again(tool, recv)
        tool_ok(tool, "-cp", "0")
        wait_status(tool, 0, STATE="PAUSED")
        tool_ok(tool, "-cp", "0")
        wait_status(tool, 0, STATE="PLAYING")
        print("room back after the %s: the block is shared again" % how)

    print(python_as(member(), TAKE_PAGES, BLOCK_PATH, filler, "hole").strip())
    service.kill()
    # The block left has the right size but none of its pages: not used again, and with no room
    # for a new one the start says so and ends with a status the unit restarts after.
    refused = Service(binary, name="QovAmp-no-room")
    code = refused.wait_exit(30)
    check(code == EXIT_START_FAILED, "a start without room for the block: exit status %s, expected %d"
          % (code, EXIT_START_FAILED))
    line = refused.stderr()
    check(line.startswith("QovAmp: cannot attach the control block") and line.count("\n") == 1,
          "standard error of a start without room: %r" % line)
    check("Removed an unusable shared memory object: QOVAMP_SHARED_MEMORY" in log_text(),
          "the holed block was not replaced at the restart")
    os.unlink(filler)
    restarted = Service(binary, name="QovAmp-room-again")
    restarted.wait_active()
    playing_again(tool, recv)
    stop(restarted)
    subprocess.run(["umount", SHM_DIR])


def objects_read_only(binary, tool):
    """The service, run as a member of the group (not root), finds a block and a semaphore of the
    right size and content left read-only (0440) by a member: it replaces both and starts."""
    use_group(True)
    write_registry({0: setup_channel(0, MODE, songs("r", 1, FILL * 2, 220))})
    recv = receivers((0,))
    first = Service(binary)
    first.wait_active()
    first.kill()
    fd = os.open(BLOCK_PATH, os.O_RDWR)
    os.pwrite(fd, b"\0", OFF_SERVER_ACTIVE)   # the start must be the new service's, not the left-over's
    os.close(fd)
    for path in (BLOCK_PATH, SEMAPHORE_PATH):
        os.chown(path, MEMBER_UID, group_id())
        os.chmod(path, 0o440)
    os.chown(os.path.dirname(LOG_FILE), SERVICE_UID, group_id())
    if os.path.exists(LOG_FILE):
        os.unlink(LOG_FILE)
    service = Service(binary, name="QovAmp-as-user", prefix=as_user(SERVICE_UID, [group_id()]))
    service.wait_active()
    recv[0].wait_count(recv[0].count() + 10, 20, "channel 0 to stream")
    log = log_text()
    for text in ("Removed an unusable shared memory object: QOVAMP_SHARED_MEMORY",
                 "Removed an unusable semaphore object: MutexToProtectQovAmpApi"):
        check(text in log, "no entry %r" % text)
    for path in (BLOCK_PATH, SEMAPHORE_PATH):
        st = os.stat(path)
        check(st.st_uid == SERVICE_UID and stat.S_IMODE(st.st_mode) == 0o660,
              "%s was not replaced by one of the service's with mode 0660" % path)
    tool_ok(tool, "-cS", "0")
    wait_status(tool, 0, STATE="IDLE")
    stop(service)


# ---- names taken by users outside the group ----------------------------------------------------

SQUAT = """
import os, sys
size = int(sys.argv[1])
for path in sys.argv[2:]:
    try:
        if path.endswith("/"):
            os.mkdir(path, 0o777)
        else:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
            os.fchmod(fd, 0o666)
            os.ftruncate(fd, size)
            os.close(fd)
        print("made", path)
    except OSError as e:
        print("refused", path, e.strerror)
"""


def plant(path, uid, gid, mode, size):
    """An object as only root could put it in the folder: owner, group, mode and size given, every
    page allocated."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.posix_fallocate(fd, 0, size)
    os.fchown(fd, uid, gid)
    os.fchmod(fd, mode)
    os.close(fd)


def outsider_names(binary, tool, with_group):
    """Before the service starts, a user outside the group makes the block (the right size, mode
    0666) where earlier versions kept it, with the group also the semaphore (each of which kept
    those versions from starting; without the group they used the outsider's block), and tries to
    make the objects' folder and the objects in it: the service starts, streams, and never touches
    the outsider's objects; the outsider can neither make an entry in the folder nor attach. In the
    folder, an object of another user (put there as only root could) is refused, one of root's that
    others may write is replaced, and, with the group, a member's is used."""
    use_group(with_group)
    write_registry({0: setup_channel(0, MODE, songs("o", 1, FILL * 2, 170))})
    outsider = as_user(OUTSIDER_UID)
    old_places = OLD_OBJECTS if with_group else OLD_OBJECTS[:1]
    out = python_as(outsider, SQUAT, BLOCK_SIZE, *(old_places + [SHM_DIR + "/", BLOCK_PATH, SEMAPHORE_PATH]))
    print(out.strip())
    made = [line.split()[1] for line in out.splitlines() if line.startswith("made")]
    check(not os.path.exists(SHM_DIR) and not any(p.startswith(SHM_DIR) for p in made),
          "the outsider made %s" % made)
    squatted = {path: fingerprint(path) for path in made}
    recv = Receiver(dst_port(0))
    service = Service(binary)
    service.wait_active()
    recv.wait_count(10, 20)
    for path, before in squatted.items():
        check(fingerprint(path) == before, "the service changed the outsider's %s" % path)
    out = python_as(outsider, SQUAT, BLOCK_SIZE, SHM_DIR + "/QOVAMP_SHARED_MEMORY.new")
    check(out.startswith("refused"), "the outsider made an entry in the folder: %r" % out)
    code, text, _ = run_as(outsider, [tool, "-qS", "0"])
    check((code, text) == NO_BLOCK, "qovampctl run by the outsider gave %d %r" % (code, text))
    stop(service)

    cases = [("another user's", OUTSIDER_UID, OUTSIDER_UID, 0o660, "refused"),
             ("root's, writable by others", 0, 0, 0o666, "replaced")]
    if with_group:
        cases.append(("a member's", MEMBER_UID, group_id(), 0o660, "used"))
    for label, uid, gid, mode, outcome in cases:
        for path in (BLOCK_PATH, SEMAPHORE_PATH):
            if os.path.exists(path):
                os.unlink(path)
        if os.path.exists(LOG_FILE):
            os.unlink(LOG_FILE)
        plant(BLOCK_PATH, uid, gid, mode, BLOCK_SIZE)
        before = fingerprint(BLOCK_PATH)
        service = Service(binary, name="QovAmp-" + outcome)
        if outcome == "refused":
            code = service.wait_exit(30)
            # Not 218, which the unit takes as final: the operator may clear the block.
            check(code == EXIT_START_FAILED, "%s block: exit status %s, expected %d"
                  % (label, code, EXIT_START_FAILED))
            check(service.stderr().startswith("QovAmp: cannot attach the control block"),
                  "%s block: standard error %r" % (label, service.stderr()))
            check("Failure to aquire shared memory object" in log_text(), "%s block: no event 4" % label)
            check(fingerprint(BLOCK_PATH) == before, "%s block was changed" % label)
        else:
            service.wait_active()
            st = os.stat(BLOCK_PATH)
            removed = "Removed an unusable shared memory object" in log_text()
            if outcome == "used":
                check(st.st_uid == uid and not removed, "%s block was not used" % label)
            else:
                check(removed and st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o660,
                      "%s block was not replaced by one of mode 0660: %o" % (label, st.st_mode))
            stop(service)
        print("%s block: %s" % (label, outcome))


# ---- a member's writes of the destination ------------------------------------------------------

WRITE_RECORD = """
import mmap, os, struct, sys
path, size = sys.argv[1], int(sys.argv[2])
fd = os.open(path, os.O_RDWR)
mem = mmap.mmap(fd, size)
for pair in sys.argv[3:]:
    offset, hexbytes = pair.split(":")
    data = bytes.fromhex(hexbytes)
    mem[int(offset):int(offset) + len(data)] = data
print("written")
"""


def member_destination(binary, tool):
    """A member of the group writes another destination address and port and another source port
    into channel 0's record while it plays: every packet still goes to the registry's destination
    from the registry's source port, through song changes and a stop and play, and nothing reaches
    the member's port; the RTP block shows the registry's values again once the service has written
    them."""
    use_group(True)
    write_registry({0: setup_channel(0, MODE, songs("d", 2, 240 * 30, 180))})
    recv = Receiver(dst_port(0))
    spy = Receiver(5555)
    service = Service(binary)
    service.wait_active()
    recv.wait_count(5, 20)
    writes = ["%d:%s" % (OFF_DST_PORT, struct.pack("!H", 5555).hex()),
              "%d:%s" % (OFF_DST_ADDR, bytes([127, 0, 0, 2]).hex()),
              "%d:%s" % (OFF_SRC_PORT, struct.pack("!H", 5353).hex())]
    python_as(member(), WRITE_RECORD, BLOCK_PATH, BLOCK_SIZE, *writes)
    songs_before = len(split_songs(recv.datagrams()))
    wait_for(lambda: spy.count() > 0 or len(split_songs(recv.datagrams())) >= songs_before + 2, 20,
             "two song changes")
    check(spy.count() == 0, "%d packets reached the member's port 5555" % spy.count())
    tool_ok(tool, "-cS", "0")
    wait_status(tool, 0, STATE="IDLE")
    python_as(member(), WRITE_RECORD, BLOCK_PATH, BLOCK_SIZE, *writes)
    since = recv.count()
    tool_ok(tool, "-cP", "0")
    recv.wait_count(since + 10, 10, "channel 0 to play again")
    check(spy.count() == 0, "%d packets reached the member's port 5555" % spy.count())
    sources = {src for _, src, _ in recv.snapshot()}
    check(sources == {2218}, "channel 0 sent from ports %s, the registry says 2218" % sorted(sources))
    code, out = run_tool(tool, "-qR", "0")
    check(code == 0 and out.split("\n")[1] == "RTP_DST:127.0.0.1 PORT:2216" and
          out.split("\n")[0].endswith(" PORT:2218"), "RTP block after the service's writes: %r" % out)
    stop(service)


STATE_IDLE_AND_PLAY = """
import mmap, os, sys, time
path, seconds = sys.argv[1], float(sys.argv[2])
state_at, state, action_at, action = (int(a) for a in sys.argv[3:7])
fd = os.open(path, os.O_RDWR)
mem = mmap.mmap(fd, 0)
end, writes = time.monotonic() + seconds, 0
while time.monotonic() < end:
    mem[state_at] = state
    mem[action_at] = action
    writes += 1
    time.sleep(0.005)
print("wrote IDLE and a play %d times" % writes)
"""


def member_state_idle(binary, tool):
    """A member writes IDLE into a playing channel's state and posts a play, over and over: each
    play starts a song over the one the service still holds, and the service lets that one's file
    go, so it holds no more descriptors than before and the channel plays on."""
    use_group(True)
    write_registry({0: setup_channel(0, MODE, songs("i", 1, FILL * 20, 210))})
    recv = Receiver(dst_port(0))
    service = Service(binary)
    service.wait_active()
    recv.wait_count(5, 20)
    before = len(os.listdir("/proc/%d/fd" % service.pid))
    print(python_as(member(), STATE_IDLE_AND_PLAY, BLOCK_PATH, 3, OFF_STATE, STATE_IDLE, OFF_ACTION,
                    ACTION_PLAY).strip())
    after = len(os.listdir("/proc/%d/fd" % service.pid))
    print("descriptors of the service: %d before, %d after" % (before, after))
    check(after <= before + 2, "the service holds %d descriptors, %d before" % (after, before))
    since = recv.count()
    recv.wait_count(since + 5, 10, "channel 0 to play on")
    stop(service)


# ---- a source port raced for at song changes ---------------------------------------------------

RACE = """
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
tries = 0
while time.monotonic() < end:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tries += 1
    try:
        s.bind(("0.0.0.0", port))
    except OSError:
        s.close()
        continue
    print("won after %d tries" % tries, flush=True)
    time.sleep(1)
    s.close()
    sys.exit(0)
print("lost %d tries" % tries)
"""


def bind_race(binary, tool):
    """A user outside the group binds channel 0's source port over and over for 4 seconds while
    the channel moves from song to song every few ticks: it never gets the port, no bind fails, and
    the channel plays on from its port."""
    write_registry({0: setup_channel(0, MODE, songs("b", 3, 240, 190))})
    recv = Receiver(dst_port(0))
    service = Service(binary)
    service.wait_active()
    recv.wait_count(5, 20)
    songs_before = len(split_songs(recv.datagrams()))
    out = python_as(as_user(OUTSIDER_UID), RACE, 2218, 4)
    print(out.strip())
    changes = len(split_songs(recv.datagrams())) - songs_before
    print("%d song changes during the race" % changes)
    check(out.startswith("lost"), "the outsider bound the channel's source port: %s" % out.strip())
    check(changes >= 20, "only %d song changes during the race" % changes)
    check("Failed to bind socket" not in log_text(), "a bind failed")
    wait_status(tool, 0, STATE="PLAYING")
    since = recv.count()
    recv.wait_count(since + 5, 10, "channel 0 to play on")
    check({src for _, src, _ in recv.snapshot()} == {2218}, "channel 0 sent from another port")
    stop(service)


# ---- the service's process name taken -------------------------------------------------------

NAMED = """
import ctypes, time
ctypes.CDLL(None).prctl(15, b"QovAmp", 0, 0, 0)
time.sleep(60)
"""


def process_name(binary, tool):
    """A process that a user outside the group names "QovAmp" keeps no start from working: it can
    be no instance of the service, which must attach the control block. One of a member of the
    group could be, and a start beside it ends as a second instance's start does (1242)."""
    use_group(True)
    write_registry({0: setup_channel(0, MODE, songs("p", 1, FILL * 2, 200))})
    recv = Receiver(dst_port(0))
    for label, prefix, starts in (("outside the group", as_user(OUTSIDER_UID), True),
                                  ("a member", member(), False)):
        named = qxtest.Process(prefix + [OTHERS_PYTHON, "-c", NAMED], "named")
        try:
            wait_for(lambda: process_comm(named.pid) == "QovAmp", 10,
                     "the process of %s to be named QovAmp" % label)
            service = Service(binary, name="QovAmp-beside")
            if starts:
                service.wait_active()
                recv.wait_count(recv.count() + 10, 20, "channel 0 to stream")
                stop(service)
            else:
                code = service.wait_exit(30)
                check(code == EXIT_SECOND_INSTANCE, "a start beside the process of %s: exit status "
                      "%s, expected %d (1242)" % (label, code, EXIT_SECOND_INSTANCE))
                service.check_clean_stderr()
        finally:
            named.kill()
        print("a process named QovAmp of %s: the service %s" % (label, "starts" if starts else "does not"))


def process_comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


SCENARIOS = {
    "block_cut": block_cut,
    "outsider_names_group": lambda b, t: outsider_names(b, t, True),
    "outsider_names_no_group": lambda b, t: outsider_names(b, t, False),
    "member_destination": member_destination,
    "bind_race": bind_race,
    "process_name": process_name,
    "member_state_idle": member_state_idle,
    "block_full": block_full,
    "objects_read_only": objects_read_only,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
