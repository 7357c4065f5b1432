#!/usr/bin/env python3
"""What an import of SonveyZekSupport guarantees when things go wrong: the archive that is checked
is the one extracted, a failed import leaves the old data byte for byte, the application is never
left stopped, one operation runs at a time, and a set-user-id install does not take its caller's
working folder, umask or descriptors."""
import fcntl
import io
import os
import signal
import subprocess
import sys
import tarfile
import threading
import time

import webtest as w

ORIGINAL = {
    w.AUDIO + "/song1.g711": "first song",
    w.AUDIO + "/.keep": "hidden entries of the audio directory",
    w.AUDIO + "/sub/deep.g729": "nested",
    w.DATA_TREE + "/playlist0.txt": "song1.g711\n",
}
STARTED = " \n\n The   Applicaton  was Started Successfully <p> "


def prepare():
    """The original tree, a session and the name list of the stop and start calls cleared."""
    w.reset()
    w.make_tree(ORIGINAL)
    return w.create_session()


def rewrite_after_the_check():
    """The archive's owner rewrites it in place (same inode) while the import runs: what is
    extracted is what was checked."""
    session = prepare()
    archive = "%s/%s/x.tar" % (w.SANDBOX, session)
    w.write_archive(archive, [("var/qx/QovAmp/AudioData/harmless.g711", b"harmless")])
    hostile = "/var/qx/hostile-source.tar"
    w.write_archive(hostile, [("etc/qx/PWNED", b"planted"),
                            ("var/qx/QovAmp/AudioData/harmless.g711", b"hostile")])
    inode = os.stat(archive).st_ino
    w.add_to_stop_script("cat %s > %s\n" % (hostile, archive))
    status, out, _ = w.run(query=w.cmd(session, "x.tar"))
    w.equal(os.stat(archive).st_ino, inode, "the archive was rewritten in place")
    w.check(not os.path.exists("/etc/qx/PWNED"), "nothing of the rewritten archive is written")
    with open(w.AUDIO + "/harmless.g711", "rb") as f:
        w.equal(f.read(), b"harmless", "the checked archive is the one extracted")
    w.equal(status, 0, "the checked archive is imported: %r" % out)


def empty_directory_word():
    """A file word must lie in one session directory: an empty or "." directory word would name
    the sandbox itself, which no clean-up ever empties."""
    w.reset()
    w.make_tree(ORIGINAL)
    w.create_session()
    before = w.snapshot()
    for word in ("", "."):
        query = "cmd=%s,%s/%s/x.tar,export,Sonvey" % (word, w.SANDBOX, word)
        status, out, _ = w.run(query=query)
        w.equal((status, out), (1, w.HEADER + w.echo(query) +
                                ' <p> Zeksupport Error : Directory "%s" must name one directory in '
                                '"/var/qx/cplcfg"' % word), "directory word %r refused" % word)
    w.equal(w.snapshot(), before, "nothing is written into the sandbox itself")


def truncated(path):
    """An archive of three songs cut after the second: it reads as a shorter archive but lacks
    its end-of-archive blocks."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as t:
        for i in range(3):
            info = tarfile.TarInfo("var/qx/QovAmp/AudioData/new%d.g711" % i)
            info.size = 512
            t.addfile(info, io.BytesIO(b"s" * 512))
    with open(path, "wb") as f:
        f.write(buffer.getvalue()[:2 * 1024])


def failed_extractions_keep_the_data():
    """An archive that cannot be extracted whole: the old data stays byte for byte, the answer
    says the import failed, and the application is not left stopped."""
    big = os.urandom(2500 * 1024)
    cases = [
        ("a file and then a child under it",
         lambda path: w.write_archive(path, [("var/qx/QovAmp/AudioData/new.g711", b"new"),
                                           ("var/qx/QovAmp/AudioData/f", b"a file"),
                                           ("var/qx/QovAmp/AudioData/f/child", b"under a file")])),
        ("a truncated archive", truncated),
        ("a full file system",
         lambda path: w.write_archive(path, [("var/qx/QovAmp/AudioData/new.g711", b"new"),
                                           ("var/qx/QovAmp/AudioData/big.g711", big)])),
    ]
    for what, make in cases:
        small_disk = what == "a full file system"
        if small_disk:
            # /var/qx on a 4 MB file system that holds the archive once but not twice more.
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", "/var/qx"], check=True)
        try:
            session = prepare()
            make("%s/%s/x.tar" % (w.SANDBOX, session))
            before = w.snapshot([w.DATA_TREE])
            status, out, _ = w.run(query=w.cmd(session, "x.tar"))
            w.equal(status, 3, "%s: the import fails: %r" % (what, out))
            w.check(' <p> Zeksupport Error : ' in out and STARTED not in out,
                    "%s: the answer says so: %r" % (what, out))
            w.equal(w.snapshot([w.DATA_TREE]), before, "%s: the old data is kept" % what)
            w.check(w.names_of_calls() in ([], ["pre", "post"]),
                    "%s: never left stopped: %s" % (what, w.calls()))
            w.no_staging_left()
        finally:
            if small_disk:
                subprocess.run(["umount", "/var/qx"], check=True)


def failing_start_script():
    session = prepare()
    w.run(query=w.cmd(session, "x.tar", "export"))
    w.write_scripts(post_status=9)
    query = w.cmd(session, "x.tar")
    status, out, _ = w.run(query=query)
    w.equal(status, 5, "a failing start script fails the import")
    w.check(out.endswith(" \n\n <p> Zeksupport Error : The Application could not be Started"
                         " \n\n <BR>ErrCode=2304  <p> ParseCommand() returned an Error -  5 \n <p> done")
            and STARTED not in out, "the answer says the application is not started: %r" % out)


def killed_during_the_stop_script():
    """The program is killed (as a web server's time-out or a client that goes away ends it)
    while the stop script runs: the import still ends with the start script."""
    session = prepare()
    w.run(query=w.cmd(session, "x.tar", "export"))
    os.unlink(w.AUDIO + "/song1.g711")
    stopping = "/run/qx/stopping"
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QUERY_STRING": w.cmd(session, "x.tar")}
    for how in (signal.SIGTERM, signal.SIGKILL):
        w.write_scripts()
        w.add_to_stop_script("touch %s\nsleep 2\n" % stopping)
        if os.path.exists(w.CALLS_LOG):
            os.unlink(w.CALLS_LOG)
        program = subprocess.Popen([w.PROGRAM], env=env, cwd=w.scratch_dir(),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(stopping) and time.monotonic() < deadline:
            time.sleep(0.05)
        program.send_signal(how)
        program.stdout.close()  # the client is gone as well
        program.wait(timeout=30)
        os.unlink(stopping)
        deadline = time.monotonic() + 30
        while w.names_of_calls() != ["pre", "post"] and time.monotonic() < deadline:
            time.sleep(0.1)
        w.equal(w.names_of_calls(), ["pre", "post"], "%s during the stop script: started again" % how.name)
        with open(w.lock_file()) as lock:   # the import has ended once the lock is free
            fcntl.flock(lock, fcntl.LOCK_EX)
        w.check(os.path.exists(w.AUDIO + "/song1.g711"), "%s: the import completed" % how.name)
        if os.path.exists(w.AUDIO + "/song1.g711"):
            os.unlink(w.AUDIO + "/song1.g711")
        w.no_staging_left()


def one_at_a_time():
    """While another operation holds the lock, an import, an export and a clean-up each wait and
    are then refused with their own status; nothing is stopped or changed."""
    session = prepare()
    w.run(query=w.cmd(session, "x.tar", "export"))
    before = w.snapshot()
    refusal = (' <p> Zeksupport Error : Another import, export or clean-up is running. Nothing was '
               'done; try again later')
    command_end = refusal + " <p> ParseCommand() returned an Error -  4 \n <p> done"
    requests = {
        "import": (w.cmd(session, "x.tar"), command_end),
        "export": (w.cmd(session, "y.tar", "export"), command_end),
        "clean-up": ("cleanup=" + session, refusal),
    }
    answers = {}

    def send(what, query):
        answers[what] = w.run(query=query)

    with open(w.lock_file(), "r+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        started = time.monotonic()
        threads = [threading.Thread(target=send, args=(what, query))
                   for what, (query, _) in requests.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        waited = time.monotonic() - started
    for what, (_, ending) in requests.items():
        status, out, _ = answers[what]
        w.equal(status, 4, "a busy %s is refused with its own status" % what)
        w.check(out.endswith(ending), "%s: the refusal says why: %r" % (what, out[-300:]))
    w.check(waited >= 25, "they waited for the other operation first (%.1f s)" % waited)
    w.equal(w.calls(), [], "nothing stopped")
    w.equal(w.snapshot(), before, "nothing changed")


def unusable_lock_file():
    """A lock file that others could open or that is a link cannot keep runs apart: every import,
    export and clean-up is refused with status 4 and says why; nothing is stopped or changed."""
    session = prepare()
    w.run(query=w.cmd(session, "x.tar", "export"))
    refusal = ' <p> Zeksupport Error : Cannot use the lock file "/var/qx/sonvey/lock"'
    for what, make in (("open to others", lambda: os.chmod(w.lock_file(), 0o666)),
                       ("a link", lambda: os.symlink("/run/qx/elsewhere", w.LOCK_FILE))):
        if os.path.lexists(w.LOCK_FILE):
            os.unlink(w.LOCK_FILE)
        make()
        before = w.snapshot()
        for query in (w.cmd(session, "x.tar"), w.cmd(session, "y.tar", "export"), "cleanup=" + session):
            status, out, _ = w.run(query=query)
            w.equal(status, 4, "lock file %s: %s refused with 4: %r" % (what, query, out))
            w.check(refusal in out, "lock file %s: %s says why: %r" % (what, query, out))
        w.equal(w.calls(), [], "lock file %s: nothing stopped" % what)
        w.equal(w.snapshot(), before, "lock file %s: nothing changed" % what)
    os.unlink(w.LOCK_FILE)


def setuid_install_from_a_foreign_folder():
    """Installed set-user-id root and started by another user from a root folder, with umask 0
    and an extra open descriptor: the program's files do not land in that folder, its session
    directories are not writable by others, and the descriptor reaches nothing it runs."""
    session = prepare()
    w.run(query=w.cmd(session, "x.tar", "export"))
    program = "/qx/bin/SonveyZekSupport"
    subprocess.run(["cp", w.PROGRAM, program], check=True)
    os.chmod(program, 0o4755)
    w.make_tree({"/etc/qx/test": "a root file named like the scratch file"})
    kept = w.snapshot(["/etc/qx"])["/etc/qx/test"]
    w.add_to_stop_script("[ -e /dev/fd/7 ] && echo inherited >> %s\n" % w.CALLS_LOG)
    read_end, write_end = os.pipe()
    os.dup2(write_end, 7)

    def as_nobody_with_umask_0():
        os.umask(0)
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    def run(query):
        done = subprocess.run([program], env={"PATH": "/usr/bin:/bin", "QUERY_STRING": query},
                              cwd="/etc/qx", capture_output=True, timeout=120, pass_fds=(7,),
                              preexec_fn=as_nobody_with_umask_0)
        return done.returncode, done.stdout.decode("latin-1")

    status, out = run("createdir=1")
    created = out.split("::")[1] if out.count("::") == 2 else None
    w.check(status == 0 and created, "createdir as another user: %r" % out)
    if created:
        w.equal(os.stat(created).st_mode & 0o777, 0o755, "the session directory is not writable by others")
    status, out = run(w.cmd(session, "x.tar"))
    w.equal(status, 0, "import as another user: %r" % out)
    w.equal(w.snapshot(["/etc/qx"]).get("/etc/qx/test"), kept, "the caller's folder is not used")
    w.check("inherited" not in w.calls(), "the caller's descriptor does not reach the scripts")
    for fd in (read_end, write_end, 7):
        os.close(fd)


def links_in_folders_others_may_write():
    """A sandbox or a session directory that others may write (as a run with umask 0, or an
    operator, made it): another user swaps the session directory, or the archive in it, for a
    link to a root-only file. An export or import there is refused before anything is touched."""
    def as_nobody(command):
        def drop():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        subprocess.run(["sh", "-c", command], preexec_fn=drop, check=True)

    secret = "/etc/qx/secret"
    trap = "/run/qx/trap"
    for what, open_folder in (("a sandbox others may write", w.SANDBOX),
                              ("a session directory others may write", None)):
        session = prepare()
        w.make_tree({secret: "root only", trap + "/x": None})
        os.chmod(secret, 0o600)
        os.chmod(trap, 0o777)
        session_dir = "%s/%s" % (w.SANDBOX, session)
        os.chmod(open_folder or session_dir, 0o777)
        if open_folder:
            as_nobody("ln -s %s %s/x.tar && mv %s %s/old && ln -s %s %s"
                      % (secret, trap, session_dir, w.SANDBOX, trap, session_dir))
        else:
            as_nobody("ln -s %s %s/x.tar" % (secret, session_dir))
        before = w.snapshot()
        for operation in ("export", "import"):
            status, out, _ = w.run(query=w.cmd(session, "x.tar", operation))
            w.equal(status, 1, "%s: the %s is refused: %r" % (what, operation, out))
            w.check(' <p> Zeksupport Error : Directory "%s" must be a directory (not a link) that '
                    'only root may change' % (open_folder or session_dir) in out,
                    "%s: the %s refusal names the directory: %r" % (what, operation, out))
        w.equal(w.snapshot(), before, "%s: nothing is written through the links" % what)
        w.equal(w.calls(), [], "%s: nothing stopped" % what)
        os.unlink(secret)


def main():
    w.setup(sys.argv)
    rewrite_after_the_check()
    empty_directory_word()
    failed_extractions_keep_the_data()
    failing_start_script()
    killed_during_the_stop_script()
    setuid_install_from_a_foreign_folder()
    links_in_folders_others_may_write()
    one_at_a_time()
    unusable_lock_file()
    w.finish()


if __name__ == "__main__":
    main()
