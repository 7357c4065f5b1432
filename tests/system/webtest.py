"""Fixture of the SonveyZekSupport whole-program tests, which run inside tests/support/sandbox.sh
(private /var/qx, /qx/bin, /etc/qx, ...). Its checks note a failure and go on, so that one run
shows every case that fails; finish() ends the run."""
import atexit
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile

import qxtest

SANDBOX = "/var/qx/cplcfg"
DATA_TREE = "/var/qx/QovAmp"
AUDIO = DATA_TREE + "/AudioData"
PRE_SCRIPT = "/qx/bin/sonveyPreRestore.sh"
POST_SCRIPT = "/qx/bin/sonveyPostRestore.sh"
CALLS_LOG = "/qx/bin/calls.log"
HEADER = ("Content-type: text/html\r\nContent-Security-Policy: default-src 'none'\r\n"
          "X-Content-Type-Options: nosniff\r\n\r\n <p>")
POST_HEADER = HEADER + "\n <p> got post"
# The private scratch trees of the sandbox: nothing outside the data tree may change there.
WATCHED = ["/var/qx", "/qx/bin", "/etc/qx", "/var/log/qx", "/run/qx"]
# The program's own root-only folder (its lock file, and its scratch file in web mode).
WORK_DIR = "/var/qx/sonvey"
LOCK_FILE = WORK_DIR + "/lock"
# The program's own configuration.
CONFIG_FILE = "/etc/qx/sonvey.conf"

PROGRAM = None
_checks = qxtest.Checks()
failures = _checks.failures
check = _checks.check
equal = _checks.equal
finish = _checks.finish


def setup(argv):
    """Reads the program path from the command line."""
    global PROGRAM
    if os.environ.get("QX_SCRATCH") is None:
        sys.exit("run me inside tests/support/sandbox.sh")
    PROGRAM = argv[1]


def scratch_dir():
    """A fresh folder under the temporary folder, removed when the test ends."""
    path = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, path, True)
    return path


def reset():
    """Empties the private trees and writes restore scripts that record when they run."""
    for root in WATCHED:
        for name in os.listdir(root):
            path = os.path.join(root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    write_scripts()


def write_scripts(pre_status=0, post_status=0):
    """Each script appends one line to CALLS_LOG: its name and the audio files it saw."""
    for path, name, status in ((PRE_SCRIPT, "pre", pre_status), (POST_SCRIPT, "post", post_status)):
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho %s $(ls %s 2>/dev/null | tr '\\n' ' ') >> %s\n"
                    "echo %s ran\nexit %d\n" % (name, AUDIO, CALLS_LOG, name, status))
        os.chmod(path, 0o755)


def write_script(path, text):
    """A restore script of the shell lines in text."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def add_to_stop_script(lines):
    """Adds lines to the stop script, before its final exit."""
    with open(PRE_SCRIPT) as f:
        script = f.read()
    body, _, last = script.rstrip("\n").rpartition("\n")
    with open(PRE_SCRIPT, "w") as f:
        f.write(body + "\n" + lines + last + "\n")


def calls():
    try:
        with open(CALLS_LOG) as f:
            return [line.rstrip() for line in f]
    except FileNotFoundError:
        return []


def run(query=None, post=None, args=(), length=None, env_extra=None, cwd=None, method="POST",
        timeout=120, preexec=None):
    """Runs the program once: with QUERY_STRING (query), a POST body (post) or a command line
    (args); preexec runs in the child before the program starts. Returns (status, stdout, stderr)
    as text; a run that outlasts `timeout` seconds is killed and noted as a failure (status
    None)."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    if env_extra:
        env.update(env_extra)
    data = b""
    if post is not None:
        env["REQUEST_METHOD"] = method
        env["CONTENT_LENGTH"] = str(len(post)) if length is None else length
        data = post.encode("latin-1") if isinstance(post, str) else post
    elif query is not None:
        env["QUERY_STRING"] = query
    own_cwd = cwd is None
    if own_cwd:
        cwd = tempfile.mkdtemp()
    try:
        done = subprocess.run([PROGRAM] + list(args), input=data, env=env, cwd=cwd,
                              capture_output=True, timeout=timeout, preexec_fn=preexec)
    except subprocess.TimeoutExpired as expired:
        check(False, "the run ended within %d s: %r" % (timeout, list(args) or query or post))
        return None, (expired.stdout or b"").decode("latin-1"), (expired.stderr or b"").decode("latin-1")
    finally:
        if own_cwd:
            shutil.rmtree(cwd, ignore_errors=True)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def names_of_calls():
    """The restore scripts that ran, in order: "pre", "post"."""
    return [line.split()[0] for line in calls()]


def lock_file():
    """The program's lock file, made as the program makes it when no run has made it yet."""
    os.makedirs(WORK_DIR, mode=0o700, exist_ok=True)
    os.close(os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o600))
    return LOCK_FILE


def staging_folders():
    return [n for n in os.listdir("/var/qx") if n.startswith(".QovAmp-import.")]


def no_staging_left():
    equal(staging_folders(), [], "no staging folder is left behind")


def write_archive(path, members, fmt=tarfile.GNU_FORMAT):
    """members: [(name, bytes | None for a folder)] or [(TarInfo, payload)]."""
    with tarfile.open(path, "w", format=fmt) as t:
        for name, data in members:
            if isinstance(name, tarfile.TarInfo):
                t.addfile(name, data)
                continue
            info = tarfile.TarInfo(name)
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))


def cmd(session, archive, operation="import", obj="Sonvey"):
    """The query of an import or export of `archive` in the session's directory."""
    return "cmd=%s,%s/%s/%s,%s,%s" % (session, SANDBOX, session, archive, operation, obj)


def echo(request):
    return ' <p> QueryString = "%s" <p> \n' % request


def create_session():
    status, out, _ = run(query="createdir=1")
    found = re.search(r"::(/var/qx/cplcfg/(d[0-9A-F]+_[0-9A-F]+))::", out)
    check(status == 0 and found, "createdir answers a directory: %r" % out)
    return found.group(2) if found else "none"


def make_tree(files):
    """files: {path below /: content (str) | None for a directory}."""
    for path, content in files.items():
        if content is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(content)


def snapshot(roots=WATCHED, skip=()):
    """Every entry under roots but the program's own folder: type, mode, size, content digest,
    link target."""
    skip = tuple(skip) + (WORK_DIR,)
    state = {}
    for root in roots:
        for top, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if os.path.join(top, d) not in skip]
            for name in dirs + names:
                path = os.path.join(top, name)
                if path in skip:
                    continue
                st = os.lstat(path)
                entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_nlink]
                if stat.S_ISLNK(st.st_mode):
                    entry.append(os.readlink(path))
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        entry.append(hashlib.sha256(f.read()).hexdigest())
                state[path] = tuple(entry)
    return state


def tree_files(root):
    """Relative paths of everything under root (directories end with "/")."""
    found = set()
    for top, dirs, names in os.walk(root):
        for d in dirs:
            found.add(os.path.relpath(os.path.join(top, d), root) + "/")
        for n in names:
            found.add(os.path.relpath(os.path.join(top, n), root))
    return found
