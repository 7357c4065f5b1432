#!/usr/bin/env python3
"""Runs the installed player with the package's sample data; meant for the namespace sandbox.

    tests/support/sandbox.sh python3 tests/install/run_installed.py

Lays out /var/qx/QovAmp/AudioData and /etc/qx/registry.ini from the examples of the installed
package (every channel sending to 127.0.0.1) and the log folder as the package does, starts
/usr/sbin/QovAmp as the package's user qovamp, checks that each channel's RTP packets arrive well
formed, starting with its first song's first bytes, that the control block and its semaphore
(in the folder that the package's tmpfiles.d entry makes) belong to the group qovamp with mode
0660, and that /usr/bin/qovampctl shows channel 0's status to root and to a user in the group,
but not to a user outside it; then stops the player with SIGTERM and checks its clean shutdown. A second run starts the player on a control block that a
user of the group created (one outside the group creates none). QovAmp and Beldrin, run as
qovamp with /proc as their units mount it, refuse to start beside a copy started by root. Last,
the installed SonveyZekSupport exports the data tree from the shell and, when lighttpd is
installed, opens a session directory through the installed lighttpd fragment over HTTPS, which
refuses plain HTTP. Exit status 0 when
everything held.
"""
import base64
import grp
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tarfile
import time
import urllib.error
import urllib.request

EXAMPLES = "/usr/share/doc/qovamp-moh/examples"
AUDIO = "/var/qx/QovAmp/AudioData"
REGISTRY = "/etc/qx/registry.ini"
LOG = "/var/log/qx/QovAmp.log"
QOVAMP = "/usr/sbin/QovAmp"
QOVAMPCTL = "/usr/bin/qovampctl"
BELDRIN = "/usr/sbin/Beldrin"
ZEKSUPPORT = "/usr/lib/qovamp-moh/SonveyZekSupport"
SCRATCH = os.environ.get("QX_SCRATCH", "/tmp")
FRAGMENT = "/etc/lighttpd/conf-available/50-sonvey.conf"
WEB_PORT = 8080                      # on the sandbox's own loopback: plain HTTP
WEB_TLS_PORT = 8443                  # ... and HTTPS
PORTS = {0: 2216, 1: 2220, 2: 2224}  # channel -> default destination port
PACKETS = 20                         # packets wanted from every channel
PAYLOAD = 240                        # G.711 bytes per 30 ms packet
WAIT = 20                            # seconds, for the packets and for the shutdown
SHUTDOWN_STATUS = 666 & 0xFF         # a normal shutdown's exit code as the kernel reports it
SERVICE_USER = "qovamp"              # the package's user and group
TMPFILES = "/usr/lib/tmpfiles.d/qovamp-moh.conf"
SHM_DIR = "/run/qx/shm"              # made by the package's tmpfiles.d entry
BLOCK = SHM_DIR + "/QOVAMP_SHARED_MEMORY"
SEMAPHORE = SHM_DIR + "/qxsem.MutexToProtectQovAmpApi"
MEMBER_UID = 47012                   # operators without a passwd entry: one in the group, one not
OUTSIDER_UID = 47013

failures = []


def check(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)
    return ok


def lay_out():
    """The sample songs and playlists, the sample registry with local destinations, the log folder
    with the owner and mode that the package's postinst gives it, and the folders of the package's
    tmpfiles.d entry, made by systemd-tmpfiles from the installed entry as at boot."""
    os.chown(os.path.dirname(LOG), 0, grp.getgrnam(SERVICE_USER).gr_gid)
    os.chmod(os.path.dirname(LOG), 0o2775)
    made = subprocess.run(["systemd-tmpfiles", "--create", TMPFILES], capture_output=True, text=True)
    st = os.stat(SHM_DIR) if os.path.isdir(SHM_DIR) else None
    check(made.returncode == 0 and st is not None and (st.st_mode & 0o7777, st.st_gid) ==
          (0o2770, grp.getgrnam(SERVICE_USER).gr_gid),
          "systemd-tmpfiles made %s for the group %s with mode 2770: %r"
          % (SHM_DIR, SERVICE_USER, made.stderr[-300:]))
    os.makedirs(AUDIO, exist_ok=True)
    for name in os.listdir(EXAMPLES + "/AudioData"):
        shutil.copy(os.path.join(EXAMPLES, "AudioData", name), AUDIO)
    with open(EXAMPLES + "/registry.ini") as f:
        text = f.read()
    text = text.replace(";DestinationAddress = 127.0.0.1", "DestinationAddress = 127.0.0.1")
    with open(REGISTRY, "w") as f:
        f.write(text)


def first_song(channel):
    """The path of the first song of the channel's playlist (second quoted field, made absolute)."""
    with open("%s/tracks%02d.cfg" % (AUDIO, channel)) as f:
        song = f.readline().split('"')[3]
    return song if song.startswith("/") else os.path.join(AUDIO, song)


def receive(sockets):
    """Up to PACKETS datagrams per channel, or whatever came within WAIT seconds."""
    got = {ch: [] for ch in sockets}
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and any(len(p) < PACKETS for p in got.values()):
        for ch, sock in sockets.items():
            try:
                while len(got[ch]) < PACKETS:
                    got[ch].append(sock.recv(2048))
            except BlockingIOError:
                pass
        time.sleep(0.01)
    return got


def check_stream(channel, packets):
    if not check(len(packets) == PACKETS, "channel %d: %d RTP packets arrived" % (channel, len(packets))):
        return
    check(all(len(p) == 12 + PAYLOAD for p in packets), "channel %d: every packet is 12 + %d bytes" % (channel, PAYLOAD))
    check(all(p[0] == 0x80 and p[1] == 0 and p[8:12] == b"\0\0\0\0" for p in packets),
          "channel %d: RTP version 2, payload type 0 (G.711), SSRC 0" % channel)
    seqs = [int.from_bytes(p[2:4], "big") for p in packets]
    stamps = [int.from_bytes(p[4:8], "big") for p in packets]
    check(seqs == list(range(PACKETS)) and stamps == [240 * s for s in seqs],
          "channel %d: sequence 0.. step 1, timestamp step 240" % channel)
    with open(first_song(channel), "rb") as f:
        song = f.read(PACKETS * PAYLOAD)
    check(b"".join(p[12:] for p in packets) == song, "channel %d: payload is its first song's first bytes" % channel)


def check_export(env):
    """The data tree into an archive, as an operator would save it from a shell."""
    archive = os.path.join(SCRATCH, "export.tar")
    # Its scratch file lands in the working folder.
    done = subprocess.run([ZEKSUPPORT, "-v", archive, "export", "Sonvey"], cwd=SCRATCH,
                          capture_output=True, text=True, timeout=WAIT, env=env)
    if not check(done.returncode == 0, "SonveyZekSupport export ended with 0: %r" % done.stderr[-500:]):
        return
    with tarfile.open(archive) as tar:
        names = set(tar.getnames())
    want = {"var/qx/QovAmp/AudioData/" + name for name in os.listdir(AUDIO)}
    check(want <= names, "the archive holds the %d files of the data tree" % len(want))


def check_web():
    """lighttpd with the installed fragment serves the installed program over HTTPS (run as root
    here) and refuses it over plain HTTP."""
    if shutil.which("lighttpd") is None or not os.path.exists("/usr/lib/lighttpd/mod_openssl.so"):
        print("--   lighttpd or its TLS module is not installed: the fragment is not tried")
        return
    work = os.path.join(SCRATCH, "web")
    os.makedirs(work + "/www")
    # The fragment asks for a user of this file, which the operator creates (docs/operator/web.md).
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input="check", text=True,
                            capture_output=True, check=True).stdout.strip()
    with open("/etc/qx/sonvey.htpasswd", "w") as f:
        f.write("operator:%s\n" % hashed)
    certificate, key = work + "/server.crt", work + "/server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True)
    with open(work + "/lighttpd.conf", "w") as f:
        f.write('server.document-root = "%s/www"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                'server.errorlog = "%s/error.log"\nserver.modules = ( "mod_alias", "mod_openssl" )\n'
                '$SERVER["socket"] == "127.0.0.1:%d" {\n    ssl.engine = "enable"\n'
                '    ssl.pemfile = "%s"\n    ssl.privkey = "%s"\n}\ninclude "%s"\n'
                % (work, WEB_PORT, work, WEB_TLS_PORT, certificate, key, FRAGMENT))
    server = subprocess.Popen(["lighttpd", "-D", "-f", work + "/lighttpd.conf"])
    tls = ssl.create_default_context(cafile=certificate)
    login = {"Authorization": "Basic " + base64.b64encode(b"operator:check").decode()}
    try:
        url = "https://127.0.0.1:%d/QovAmp/cgi-bin/SonveyZekSupport?createdir=1" % WEB_TLS_PORT
        deadline = time.monotonic() + WAIT
        body = None
        while body is None and time.monotonic() < deadline and server.poll() is None:
            try:
                request = urllib.request.Request(url, headers=login)
                with urllib.request.urlopen(request, timeout=WAIT, context=tls) as answer:
                    body = answer.read().decode("latin-1")
            except OSError:
                time.sleep(0.1)
        check(body is not None and "::/var/qx/cplcfg/" in body,
              "createdir=1 through the installed lighttpd fragment opens a session: %r" % (body or "")[-300:])
        plain = "http://127.0.0.1:%d/QovAmp/cgi-bin/SonveyZekSupport?createdir=1" % WEB_PORT
        try:
            with urllib.request.urlopen(urllib.request.Request(plain, headers=login),
                                        timeout=WAIT) as answer:
                status = answer.status
        except urllib.error.HTTPError as refused:
            status = refused.code
        except OSError:
            status = None
        check(status == 403, "the installed fragment refuses plain HTTP: %r" % status)
    finally:
        server.terminate()
        server.wait(WAIT)


def as_user(uid, groups):
    """setpriv's words that run a command as user and group uid with the supplementary groups."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
            "--groups=" + ",".join(str(g) for g in groups) if groups else "--clear-groups"]


def qovampctl(prefix, env):
    done = subprocess.run(prefix + [QOVAMPCTL, "-qS", "0"], capture_output=True, text=True,
                          timeout=WAIT, env=env)
    return done.returncode, done.stdout


def check_owned_by_group(who):
    gid = grp.getgrnam(SERVICE_USER).gr_gid
    for path in (BLOCK, SEMAPHORE):
        try:
            st = os.stat(path)
        except OSError as e:
            check(False, "%s exists: %s" % (path, e))
            continue
        owner = "any" if who is None else who
        check((who is None or st.st_uid == pwd.getpwnam(who).pw_uid) and st.st_gid == gid
              and st.st_mode & 0o777 == 0o660,
              "%s: owner %s, group %s, mode 0660 (uid %d gid %d mode %o)"
              % (path, owner, SERVICE_USER, st.st_uid, st.st_gid, st.st_mode & 0o777))


def start_player(out, env):
    service = pwd.getpwnam(SERVICE_USER)
    return subprocess.Popen(["setpriv", "--reuid=%d" % service.pw_uid, "--regid=%d" % service.pw_gid,
                             "--init-groups", QOVAMP], stdout=out, stderr=subprocess.STDOUT, env=env)


def stop_player(player):
    player.send_signal(signal.SIGTERM)
    try:
        return player.wait(WAIT)
    except subprocess.TimeoutExpired:
        player.kill()
        return player.wait()


def unit_setting(program, name, default):
    """The last value of NAME in the installed unit of program, else default."""
    value = default
    with open("/usr/lib/systemd/system/%s.service" % program) as f:
        for line in f:
            if line.startswith(name + "="):
                value = line.split("=", 1)[1].strip()
    return value


def check_single_instance(env):
    """A copy started by another user (root, by hand) keeps the service from starting a second
    one, with /proc mounted as the service's unit has it (ProtectProc= gives hidepid=)."""
    service = pwd.getpwnam(SERVICE_USER)
    as_service = ["setpriv", "--reuid=%d" % service.pw_uid, "--regid=%d" % service.pw_gid,
                  "--init-groups"]
    for program, path, message in (("QovAmp", QOVAMP, "QovAmp already running"),
                                   ("Beldrin", BELDRIN, "Another instance of Beldrin is running")):
        hidepid = unit_setting(program, "ProtectProc", "default")
        hidepid = "off" if hidepid == "default" else hidepid
        other = os.path.join(SCRATCH, program)  # a process of root's with the program's name
        shutil.copy(shutil.which("sleep"), other)
        running = subprocess.Popen([other, "300"])
        subprocess.run(["mount", "-o", "remount,hidepid=" + hidepid, "/proc"], check=True)
        try:
            done = subprocess.run(as_service + [path], capture_output=True, text=True, timeout=10,
                                  env=env)
            code, text = done.returncode, done.stdout
        except subprocess.TimeoutExpired:
            code, text = None, "(still running after 10 s)"
        finally:
            subprocess.run(["mount", "-o", "remount,hidepid=off", "/proc"], check=True)
            running.kill()
            running.wait()
        check(code == 218 and message in text,
              "%s as %s (ProtectProc=%s) refuses to run beside root's %s: %s %r"
              % (program, SERVICE_USER, hidepid, program, code, text))


def main():
    lay_out()
    gid = grp.getgrnam(SERVICE_USER).gr_gid
    member = as_user(MEMBER_UID, [gid])
    outsider = as_user(OUTSIDER_UID, [])
    sockets = {}
    for ch, port in PORTS.items():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", port))
        sock.setblocking(False)
        sockets[ch] = sock
    env = {k: v for k, v in os.environ.items() if not k.startswith("QX_") or k == "QX_SCRATCH"}
    out = open(os.path.join(SCRATCH, "QovAmp.out"), "w+")
    player = start_player(out, env)
    try:
        got = receive(sockets)
        for ch in PORTS:
            check_stream(ch, got[ch])
        check_owned_by_group(SERVICE_USER)
        for who, prefix, want_code, want in (("root", [], 0, "STATE:PLAYING"),
                                               ("a user in the group qovamp", member, 0, "STATE:PLAYING"),
                                               ("a user outside the group", outsider, 3,
                                                "STATE:ERROR - CONTROL BLOCK NOT ATTACHED")):
            code, text = qovampctl(prefix, env)
            check(code == want_code and want in text and (code != 0 or "MAX_SONG:03" in text),
                  "qovampctl -qS 0 run by %s ends with %d and shows %s: %d %r"
                  % (who, want_code, want, code, text))
    finally:
        code = stop_player(player)
    check(code == SHUTDOWN_STATUS, "QovAmp ended with status %d after SIGTERM (%d expected)" % (code, SHUTDOWN_STATUS))
    with open(LOG, errors="replace") as f:
        log = f.read()
    check("Shutdown Complete." in log, "QovAmp.log records \"Shutdown Complete.\"")

    # The control block made by the control tool before the service runs.
    for path in (BLOCK, SEMAPHORE):
        if os.path.exists(path):
            os.unlink(path)
    code, text = qovampctl(outsider, env)
    check(code == 3 and not os.path.exists(BLOCK) and not os.path.exists(SEMAPHORE),
          "a user outside the group creates no control block: %d %r" % (code, text))
    code, text = qovampctl(member, env)
    check(code == 2 and text == "STATE:INACTIVE SERVER",
          "a user in the group without a running service: %d %r" % (code, text))
    check_owned_by_group(None)
    for sock in sockets.values():  # what the first run left queued
        try:
            while True:
                sock.recv(2048)
        except BlockingIOError:
            pass
    player = start_player(out, env)
    try:
        got = receive({0: sockets[0]})
        check(len(got[0]) == PACKETS, "QovAmp streams on the block that the user of the group made")
    finally:
        code = stop_player(player)
    check(code == SHUTDOWN_STATUS, "the second QovAmp ended with status %d" % code)

    check_single_instance(env)
    check_export(env)
    check_web()
    if failures:
        out.seek(0)
        print("---- QovAmp output\n" + out.read() + "---- " + LOG + "\n" + log[-3000:])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
