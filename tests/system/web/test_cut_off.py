#!/usr/bin/env python3
"""SonveyZekSupport's imports cut off part-way: a worker killed between the stop and the start
script, a request killed while tar extracts, restore scripts that never end. Whoever dies, the
application is started again once it was stopped, no child outlives the lock, and nothing is left
behind for the next run."""
import fcntl
import os
import signal
import subprocess
import sys
import time

import webtest as w

ORIGINAL = {
    w.AUDIO + "/song1.g711": "first song",
    w.AUDIO + "/.keep": "hidden entries of the audio directory",
    w.DATA_TREE + "/playlist0.txt": "song1.g711\n",
}
STOPPED_RECORD = w.WORK_DIR + "/stopped"
MARK = "/run/qx/mark"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


def prepare():
    """The original tree, a session, its export x.tar, and song1 removed so that an import that
    completes brings it back."""
    w.reset()
    w.make_tree(ORIGINAL)
    session = w.create_session()
    status, _, _ = w.run(query=w.cmd(session, "x.tar", "export"))
    w.equal(status, 0, "the archive to import")
    os.unlink(w.AUDIO + "/song1.g711")
    return session


def processes(word):
    """Process ids of the processes whose command line holds word."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and word.encode() in args:
            found.append(int(pid))
    return found


def wait_for_lock(seconds=30):
    """Takes and gives back the program's lock: every run (and every child holding it) has ended."""
    with open(w.lock_file()) as lock:
        deadline = time.monotonic() + seconds
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.05)


def no_leftovers(what):
    w.check(wait_for_lock(), "%s: the lock is given back" % what)
    w.no_staging_left()
    w.check(not os.path.exists(STOPPED_RECORD), "%s: no record of a stopped application" % what)
    w.equal(processes("sleep"), [], "%s: no script's process is left" % what)


def killer_script(name):
    """The restore script name kills the process that runs it (the import's worker) the first time,
    and waits there to be ended; every other time it runs as the fixture's script does. A stop
    script counts as run once it began, a start script only when it was not cut off."""
    script = w.PRE_SCRIPT if name == "pre" else w.POST_SCRIPT
    record = "echo %s >> %s\n" % (name, w.CALLS_LOG)
    w.write_script(script, "%sif [ -e %s ]; then rm %s; kill -9 $PPID; exec sleep 30; fi\n%s"
                   % (record if name == "pre" else "", MARK, MARK, "" if name == "pre" else record))
    with open(MARK, "w"):
        pass


def worker_killed():
    """The worker that stops, swaps and starts is killed (as the OOM killer would) while the stop
    script or the start script runs: the request's own process starts the application, and the
    answer says what happened, with status 5."""
    cases = (("pre", "after the application was stopped: the old data is kept", [], False),
             ("post", "after the new data was put in place",
              ["\nRemoved Older Configuration files \n ", "\n <p>The file  Unzipped is "], True))
    for where, what, worker_said, imported in cases:
        session = prepare()
        killer_script(where)
        status, out, _ = w.run(query=w.cmd(session, "x.tar"), timeout=60)
        w.equal(status, 5, "worker killed in the %s script: status 5: %r" % (where, out))
        w.check((" <p> Zeksupport Error : The import was cut off by signal 9 %s; the application "
                 "was started again" % what) in out, "the answer says what happened: %r" % out)
        w.check(all(text in out for text in worker_said),
                "what the worker said before it died is in the answer: %r" % out)
        w.check(out.endswith(" <p> ParseCommand() returned an Error -  5 \n <p> done"),
                "the answer ends as a failed command does: %r" % out[-200:])
        w.equal(w.names_of_calls(), ["pre", "post"], "%s: the application is started again" % where)
        w.equal(os.path.exists(w.AUDIO + "/song1.g711"), imported,
                "%s: the data is the one the answer names" % where)
        w.check(os.path.exists(w.AUDIO + "/.keep"), "%s: hidden entries kept" % where)
        no_leftovers("worker killed in the %s script" % where)
        w.write_scripts()
        status, out, _ = w.run(query=w.cmd(session, "x.tar"))
        w.equal(status, 0, "%s: the next import runs as ever: %r" % (where, out))


def request_and_worker_killed():
    """The request's process is killed, then its worker while the stop script runs: nobody is
    left to start the application. The next run that takes the lock does, and says so."""
    session = prepare()
    stopping, go = "/run/qx/stopping", "/run/qx/go"
    w.write_script(w.PRE_SCRIPT, "echo pre >> %s\ntouch %s\nwhile [ ! -e %s ]; do sleep 0.05; done\n"
                                 "kill -9 $PPID\n" % (w.CALLS_LOG, stopping, go))
    program = subprocess.Popen([w.PROGRAM], env=dict(ENV, QUERY_STRING=w.cmd(session, "x.tar")),
                               cwd=w.scratch_dir(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not os.path.exists(stopping) and time.monotonic() < deadline:
        time.sleep(0.02)
    program.kill()
    program.wait(timeout=30)
    with open(go, "w"):
        pass
    w.check(wait_for_lock(), "the worker has died")
    w.equal(w.names_of_calls(), ["pre"], "the application is left stopped")
    w.check(os.path.exists(STOPPED_RECORD), "a record says so")
    next_run_starts("request and worker killed")
    w.equal(w.names_of_calls(), ["pre", "post"], "the next run starts the application")
    no_leftovers("request and worker killed")


def next_run_starts(what):
    """The next run that takes the lock (an export) starts the application and says so."""
    w.write_scripts()
    status, out, _ = w.run(query=w.cmd(w.create_session(), "y.tar", "export"))
    w.equal(status, 0, "%s: the next export: %r" % (what, out))
    w.check(" <p> Zeksupport Error : An import that was cut off had left the application stopped; "
            "the start script was run and the application started again" in out,
            "%s: the next run says it started the application: %r" % (what, out))


def start_script_run_by_the_request_outlives_it():
    """Where the request's own process runs the start script (its worker was killed, or it found
    the record of an import cut off earlier), a SIGTERM of that process (a web server's time-out,
    a client that goes away) does not cut the start script off: it runs to its end, the lock is
    held until then, and the record goes only then."""
    starting, go = "/run/qx/starting", "/run/qx/go"
    slow_start = ("echo post >> %s\ntouch %s\nwhile [ ! -e %s ]; do sleep 0.05; done\n"
                  "echo started >> %s\n" % (w.CALLS_LOG, starting, go, w.CALLS_LOG))
    for case in ("its worker was killed", "a later run"):
        session = prepare()
        for path in (starting, go):
            if os.path.exists(path):
                os.unlink(path)
        if case == "its worker was killed":
            killer_script("pre")
            query, expected = w.cmd(session, "x.tar"), ["pre", "post", "started"]
        else:
            w.lock_file()
            with open(STOPPED_RECORD, "w") as f:
                f.write("stopped by the import of x.tar\n")
            query, expected = w.cmd(session, "y.tar", "export"), ["post", "started"]
        w.write_script(w.POST_SCRIPT, slow_start)
        program = subprocess.Popen([w.PROGRAM], env=dict(ENV, QUERY_STRING=query),
                                   cwd=w.scratch_dir(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not os.path.exists(starting) and time.monotonic() < deadline:
            time.sleep(0.02)
        program.send_signal(signal.SIGTERM)
        program.wait(timeout=30)
        with open(go, "w"):
            pass
        w.check(wait_for_lock(), "%s: the start script has ended" % case)
        w.equal(w.names_of_calls(), expected, "%s: the start script ran to its end" % case)
        w.check(not os.path.exists(STOPPED_RECORD), "%s: the record is gone" % case)
        status, out, _ = w.run(query=w.cmd(session, "z.tar", "export"))
        w.check(status == 0 and "cut off" not in out, "%s: the next run has nothing to start: %r"
                % (case, out))
        no_leftovers(case)


def start_script_that_cannot_be_run():
    """Run from a shell, the stop script ran but the start script cannot even be started: another
    user swapped the scratch file for a fifo meanwhile. The record stays, so that the next run
    that takes the lock starts the application."""
    prepare()
    folder = w.scratch_dir()
    status, _, _ = w.run(args=[folder + "/x.tar", "export", "Sonvey"], cwd=folder)
    w.equal(status, 0, "an archive to import")
    w.add_to_stop_script("rm -f test; mkfifo test\n")
    status, _, err = w.run(args=[folder + "/x.tar", "import", "Sonvey"], cwd=folder, timeout=60)
    w.equal(status, 5, "the start script could not be run: %r" % err)
    w.equal(w.names_of_calls(), ["pre"], "the application is left stopped")
    w.check(os.path.exists(STOPPED_RECORD), "the record of the stopped application stays")
    next_run_starts("a start script that could not be run")
    w.equal(w.names_of_calls(), ["pre", "post"], "the next run starts the application")
    no_leftovers("a start script that could not be run")


def stop_that_cannot_be_recorded():
    """The program's folder is full: the record cannot be written, so the import is refused before
    anything is stopped, and leaves no record that would have the next run start an application
    that nobody stopped."""
    prepare()
    folder = w.scratch_dir()
    status, _, _ = w.run(args=[folder + "/x.tar", "export", "Sonvey"], cwd=folder)
    w.equal(status, 0, "an archive to import")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", w.WORK_DIR],
                   check=True)
    try:
        w.lock_file()
        try:
            with open(w.WORK_DIR + "/filler", "wb") as f:
                while True:
                    f.write(b"x" * 4096)
                    f.flush()
        except OSError:
            pass
        status, _, err = w.run(args=[folder + "/x.tar", "import", "Sonvey"], cwd=folder)
        w.equal(status, 3, "the import is refused: %r" % err)
        w.check(err.endswith(" <p> Zeksupport Error : Import of \"%s/x.tar\" failed: the stop of the "
                             "application cannot be recorded. Nothing was changed" % folder),
                "the answer says why: %r" % err)
        w.check(not os.path.exists(STOPPED_RECORD), "no record is left behind")
        os.unlink(w.WORK_DIR + "/filler")
        status, _, err = w.run(args=[folder + "/y.tar", "export", "Sonvey"], cwd=folder)
        w.equal(status, 0, "the next export: %r" % err)
        w.check("cut off" not in err, "the next run has nothing to start: %r" % err)
        w.equal(w.calls(), [], "nothing was stopped or started")
    finally:
        subprocess.run(["umount", w.WORK_DIR], check=True)


def big_archive(path):
    """An archive whose extraction takes a while: many small members."""
    members = [("var/qx/QovAmp/AudioData/many", None)]
    members += [("var/qx/QovAmp/AudioData/many/%05d.g711" % i, b"x" * 100) for i in range(30000)]
    w.write_archive(path, members)


def request_killed_during_extraction():
    """SIGTERM (a web server's time-out or a client that goes away) or SIGKILL of the request while
    tar extracts: tar ends with it, the lock is given back only then, and the next run leaves no
    staging folder."""
    session = prepare()
    big_archive("%s/%s/big.tar" % (w.SANDBOX, session))
    for how in (signal.SIGTERM, signal.SIGKILL):
        program = subprocess.Popen([w.PROGRAM], env=dict(ENV, QUERY_STRING=w.cmd(session, "big.tar")),
                                   cwd=w.scratch_dir(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            stopped_tar("--extract", program, how.name)   # it would still be extracting
            program.send_signal(how)
            program.wait(timeout=30)
            w.check(wait_for_lock(), "%s: the lock is given back" % how.name)
            w.equal(processes("--extract"), [], "%s: no tar outlives the lock" % how.name)
        finally:
            for pid in processes("--extract"):
                os.kill(pid, signal.SIGKILL)
        w.equal(w.calls(), [], "%s: nothing was stopped" % how.name)
        status, out, _ = w.run(query=w.cmd(session, "y.tar", "export"))
        w.equal(status, 0, "%s: the next run: %r" % (how.name, out))
        w.no_staging_left()
        w.check(not os.path.exists(w.AUDIO + "/many"), "%s: the old data is kept" % how.name)


def stopped_tar(word, program, what):
    """Waits for the tar whose command line holds word, and stops it where it is."""
    tar = []
    deadline = time.monotonic() + 60
    while not tar and program.poll() is None and time.monotonic() < deadline:
        tar = processes(word)
    w.check(tar, "%s: tar runs" % what)
    for pid in tar:
        os.kill(pid, signal.SIGSTOP)


def request_killed_during_export():
    """SIGTERM of the request while tar writes an export: tar ends with it, and the earlier
    archive of that name is left whole, with no temporary file beside it."""
    session = prepare()
    w.make_tree({w.AUDIO + "/many/%05d.g711" % i: "x" * 100 for i in range(20000)})
    folder = "%s/%s" % (w.SANDBOX, session)
    before = w.snapshot([folder])
    program = subprocess.Popen([w.PROGRAM], env=dict(ENV, QUERY_STRING=w.cmd(session, "x.tar", "export")),
                               cwd=w.scratch_dir(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        stopped_tar("--create", program, "export")
        program.send_signal(signal.SIGTERM)
        program.wait(timeout=30)
        w.check(wait_for_lock(), "export: the lock is given back")
        w.equal(processes("--create"), [], "export: no tar outlives the lock")
    finally:
        for pid in processes("--create"):
            os.kill(pid, signal.SIGKILL)
    w.equal(w.snapshot([folder]), before, "the earlier archive is whole, nothing beside it")


def scripts_that_never_end():
    """Restore scripts that never end, one of them with a child that ignores SIGTERM and one that
    answers SIGTERM with success: each is ended with its process group after the configured limit
    and counts as failed."""
    stuck = "(trap '' TERM; exec sleep 300) &\ntrap 'exit 0' TERM\nsleep 300 & wait\n"
    cases = (("stop", 0, " \n\n <p> The Application Could't be Stopped \n\n <BR>ErrCode=0 "
                         ' <p> Zeksupport Error : "/qx/bin/sonveyPreRestore.sh" did not end within 2 '
                         "seconds and was ended",
              " \n\n The   Applicaton  was Started Successfully <p> "),
             ("start", 5, " \n\n <p> Zeksupport Error : The Application could not be Started \n\n "
                          '<BR>ErrCode=0  <p> Zeksupport Error : "/qx/bin/sonveyPostRestore.sh" did '
                          "not end within 2 seconds and was ended",
              " <p> ParseCommand() returned an Error -  5 \n <p> done"))
    for which, expected, failure_text, end in cases:
        session = prepare()
        with open(w.CONFIG_FILE, "w") as f:
            f.write("# short, for the test\nRestoreScriptTimeLimit = 2\n")
        script = w.PRE_SCRIPT if which == "stop" else w.POST_SCRIPT
        w.write_script(script, "echo %s >> %s\n%s" % ("pre" if which == "stop" else "post",
                                                      w.CALLS_LOG, stuck))
        started = time.monotonic()
        status, out, _ = w.run(query=w.cmd(session, "x.tar"), timeout=60)
        took = time.monotonic() - started
        w.equal(status, expected, "a %s script that never ends: %r" % (which, out))
        w.check(failure_text in out and end in out, "the answer says the %s script was ended: %r"
                % (which, out))
        w.check(took < 20, "the %s script was ended after its limit (%.1f s)" % (which, took))
        w.equal(w.names_of_calls(), ["pre", "post"], "%s: stopped and started" % which)
        w.check(os.path.exists(w.AUDIO + "/song1.g711"), "%s: the import went on" % which)
        no_leftovers("a %s script that never ends" % which)


def main():
    w.setup(sys.argv)
    worker_killed()
    request_and_worker_killed()
    start_script_run_by_the_request_outlives_it()
    start_script_that_cannot_be_run()
    stop_that_cannot_be_recorded()
    request_killed_during_extraction()
    request_killed_during_export()
    scripts_that_never_end()
    w.finish()


if __name__ == "__main__":
    main()
