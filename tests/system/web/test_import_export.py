#!/usr/bin/env python3
"""Export and import of the player's data tree by SonveyZekSupport, between the two restore
scripts of the test (which record when they run and what audio files they saw)."""
import io
import os
import shutil
import signal
import subprocess
import sys
import tarfile

import webtest as w

ORIGINAL = {
    w.AUDIO + "/song1.g711": "first song",
    w.AUDIO + "/.keep": "hidden entries of the audio directory survive",
    w.AUDIO + "/sub/deep.g729": "nested",
    w.DATA_TREE + "/playlist0.txt": "song1.g711\n",
    w.DATA_TREE + "/.hidden": "not exported",
}


def filename_echo(path):
    return '<p>Import/Export filename: "%s" <p> \n' % path


def export_text(path):
    return "\n Export  File name is %s \n\n<p> The %s file  is created " % (path, path)


def import_text(path, stop=None, removal=None):
    text = filename_echo(path) + "\n import File name is %s \n\n" % path
    text += stop if stop is not None else "\n\n <p> The Application Stopped <p> "
    text += removal if removal is not None else "\nRemoved Older Configuration files \n "
    return text


def imported_text(path):
    return ("\n <p>The file  Unzipped is %s  <p>\n" % path +
            " \n\n The   Applicaton  was Started Successfully <p> ")


def export_listdir_import_cleanup():
    w.reset()
    w.make_tree(ORIGINAL)
    # Two names of one file: the export archives both with their data, so the import takes it.
    os.link(w.AUDIO + "/song1.g711", w.AUDIO + "/sub/same.g711")
    session = w.create_session()
    archive = "%s/%s/music.tar" % (w.SANDBOX, session)
    query = w.cmd(session, "music.tar", "export")
    cwd = w.scratch_dir()
    status, out, err = w.run(query=query, cwd=cwd)
    w.equal((status, out), (0, w.HEADER + w.echo(query) + filename_echo(archive) +
                            export_text(archive) + " <p> done"), "export")
    w.equal(os.listdir(cwd), [], "the scratch file is removed at the end")
    with tarfile.open(archive) as t:
        names = set(t.getnames())
    w.check(all(n.startswith("var/qx/QovAmp/") for n in names), "members named from /: %s" % names)
    w.check("var/qx/QovAmp/.hidden" not in names, "top entries beginning with . are left out")
    w.check({"var/qx/QovAmp/AudioData/.keep", "var/qx/QovAmp/AudioData/sub/deep.g729",
             "var/qx/QovAmp/playlist0.txt"} <= names, "all below a directory is archived")

    status, out, _ = w.run(query="listdir=" + session)
    w.check(out.endswith("::%s::\n <p> done" % archive), "listdir shows the archive: %r" % out)

    # Change the tree, then import the archive: the old state comes back.
    os.unlink(w.AUDIO + "/song1.g711")
    w.make_tree({w.AUDIO + "/newer.g711": "to be removed", w.AUDIO + "/newdir/x": "gone too",
                 w.AUDIO + "/.keep": "changed, not in the removal",
                 w.AUDIO + "/.local": "not in the archive, survives the removal"})
    os.symlink("/var/qx/outside", w.AUDIO + "/link")
    w.make_tree({"/var/qx/outside/precious": "p"})
    outside = w.snapshot(["/var/qx/outside"])
    query = w.cmd(session, "music.tar", "IMPORT", "sonvey")
    status, out, err = w.run(query=query, cwd=cwd)
    w.equal((status, out), (0, w.HEADER + w.echo(query) + import_text(archive) +
                            imported_text(archive) + " <p> done"), "import")
    w.equal(os.listdir(cwd), [], "the scratch file is removed after an import")
    w.equal(w.tree_files(w.AUDIO), {".keep", ".local", "song1.g711", "sub/", "sub/deep.g729",
                                    "sub/same.g711"},
            "the audio directory is the archived one")
    with open(w.AUDIO + "/song1.g711") as f:
        w.equal(f.read(), "first song", "restored content")
    w.equal(w.snapshot(["/var/qx/outside"]), outside, "the removal does not follow links")
    w.equal(w.calls(), ["pre link newdir newer.g711 sub", "post song1.g711 sub"],
            "stopped before the removal, started after the extraction")

    status, out, _ = w.run(query="cleanup=" + session)
    w.equal((status, out), (0, w.HEADER + w.echo("cleanup=" + session)), "cleanup")
    w.check(not os.path.exists("%s/%s" % (w.SANDBOX, session)), "session deleted")


def import_failures():
    w.reset()
    w.make_tree(ORIGINAL)
    session = w.create_session()
    archive = "%s/%s/x.tar" % (w.SANDBOX, session)
    w.run(query=w.cmd(session, "x.tar", "export"))
    good_tree = w.snapshot([w.DATA_TREE])

    # A missing archive: nothing stopped, nothing changed, and the answer says why.
    query = w.cmd(session, "missing.tar", "import")
    before = w.snapshot()
    status, out, _ = w.run(query=query)
    missing = "%s/%s/missing.tar" % (w.SANDBOX, session)
    w.equal((status, out), (3, w.HEADER + w.echo(query) + filename_echo(missing) +
                            ' <p> Zeksupport Error : Archive "%s" cannot be opened: No such file '
                            'or directory' % missing +
                            " <p> ParseCommand() returned an Error -  3 \n <p> done"),
            "import of a missing archive")
    w.equal(w.calls(), [], "a missing archive stops nothing")
    w.equal(w.snapshot(), before, "a missing archive changes nothing")

    # A stop script that fails, is missing or may not be run: reported with the wait status that
    # the shell would give, and the import goes on.
    query = w.cmd(session, "x.tar", "import")
    for script_status, code in ((5, 5 << 8), ("missing", 127 << 8), ("not executable", 126 << 8)):
        w.write_scripts(pre_status=script_status if isinstance(script_status, int) else 0)
        if script_status == "missing":
            os.unlink(w.PRE_SCRIPT)
        elif script_status == "not executable":
            os.chmod(w.PRE_SCRIPT, 0o644)
        os.unlink(w.AUDIO + "/song1.g711")
        os.unlink(w.CALLS_LOG) if os.path.exists(w.CALLS_LOG) else None
        status, out, _ = w.run(query=query)
        stop = " \n\n <p> The Application Could't be Stopped \n\n <BR>ErrCode=%d " % code
        w.equal((status, out), (0, w.HEADER + w.echo(query) + import_text(archive, stop=stop) +
                                imported_text(archive) + " <p> done"),
                "import with a stop script that ends with %s" % script_status)
        w.equal(w.snapshot([w.DATA_TREE]), good_tree, "the import went on")

    # An audio directory that is missing, or a file in its place, has nothing to remove.
    w.write_scripts()
    for what in ("missing", "a file"):
        shutil.rmtree(w.AUDIO)
        if what == "a file":
            w.make_tree({w.AUDIO: "not a directory"})
        status, out, _ = w.run(query=query)
        w.equal((status, out), (0, w.HEADER + w.echo(query) + import_text(archive) +
                                imported_text(archive) + " <p> done"),
                "import with the audio directory %s" % what)
        w.equal(w.snapshot([w.DATA_TREE]), good_tree, "import with the audio directory %s" % what)


def export_failures():
    w.reset()
    session = w.create_session()
    path = "%s/%s/x.tar" % (w.SANDBOX, session)
    query = w.cmd(session, "x.tar", "export")
    for what, tree in (("missing data tree", {}), ("only hidden entries", {w.DATA_TREE + "/.h": "x"})):
        w.make_tree(tree)
        status, out, _ = w.run(query=query)
        w.equal((status, out), (3, w.HEADER + w.echo(query) + filename_echo(path) +
                                "\n Export  File name is %s \n\n" % path +
                                " <p> ParseCommand() returned an Error -  3 \n <p> done"),
                "export of a %s" % what)
        w.check(not os.path.exists(path), "no archive for a %s" % what)

    status, out, _ = w.run(query=w.cmd(session, "x.tar", "export", "Other"))
    w.equal(status, 1, "export of another object")
    w.check(out.endswith("\n Operation Not Supported <p> ParseCommand() returned an Error -  1 \n <p> done"),
            "export of another object: %r" % out)


def post_bodies():
    """A body of two exports: the status is the last request's."""
    w.reset()
    w.make_tree(ORIGINAL)
    session = w.create_session()
    good = "cmd=%s*-var-qx-cplcfg-%s-g.tar*export*Sonvey" % (session, session)
    bad = "cmd=%s*-var-qx-cplcfg-%s-nosub-b.tar*export*Sonvey" % (session, session)
    for body, expected in ((bad + ";" + good, 0), (good + ";" + bad, 3)):
        status, out, _ = w.run(post=body)
        w.equal(status, expected, "body %s" % body)
        w.equal(out.count("ParseCommand() returned an Error -  3"), 1, "one failed export in %s" % body)
        w.check(out.endswith(" <p> done"), "body ends normally")
    w.check(os.path.exists("%s/%s/g.tar" % (w.SANDBOX, session)), "the good export was made")
    # A session request ends the body at once with 0: what follows does not run.
    body = "listdir=%s;%s" % (session, bad)
    status, out, _ = w.run(post=body)
    w.equal(status, 0, "listdir in a body ends the run with 0")
    w.check(out.endswith("::\n <p> done") and "nosub" not in out.split("::")[-2], "nothing after listdir")


def command_line():
    w.reset()
    w.make_tree(ORIGINAL)
    cwd = w.scratch_dir()
    status, out, err = w.run(args=["-v", "-s", "rel.tar", "eXport", "SONVEY"], cwd=cwd)
    w.equal((status, out, err), (0, "", export_text("rel.tar")), "export from a shell")
    w.equal(sorted(os.listdir(cwd)), ["rel.tar"], "archive made in the working directory")
    status, out, err = w.run(args=["rel.tar", "import", "Sonvey"], cwd=cwd)
    w.equal((status, out), (0, ""), "import from a shell")
    w.check(err.startswith("\n import File name is rel.tar \n\n") and
            err.endswith(imported_text("rel.tar")), "import texts on standard error: %r" % err)


def client_gone_during_import():
    """The client drops the connection while the application is stopped: the import completes
    and the application is started again."""
    w.reset()
    w.make_tree(ORIGINAL)
    session = w.create_session()
    w.run(query=w.cmd(session, "x.tar", "export"))
    os.unlink(w.AUDIO + "/song1.g711")
    read_end, write_end = os.pipe()
    reader = subprocess.Popen(["cat"], stdin=read_end, stdout=subprocess.DEVNULL)
    os.close(read_end)
    # The stop script ends the only reader of the response.
    with open(w.PRE_SCRIPT) as f:
        script = f.read()
    with open(w.PRE_SCRIPT, "w") as f:
        f.write(script.replace("#!/bin/sh\n", "#!/bin/sh\nkill -9 %d\n" % reader.pid))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "QUERY_STRING": w.cmd(session, "x.tar", "import")}
    cwd = w.scratch_dir()
    done = subprocess.run([w.PROGRAM], env=env, cwd=cwd, stdout=write_end,
                          stderr=subprocess.DEVNULL, timeout=120)
    os.close(write_end)
    reader.wait(timeout=30)
    w.equal(done.returncode, 0, "import completes after the client went away")
    w.equal([c.split()[0] for c in w.calls()], ["pre", "post"], "the application is started again")
    w.check(os.path.exists(w.AUDIO + "/song1.g711"), "the archive was extracted")


def scripts_get_a_fixed_environment():
    """The restore scripts run as user 0 with none of the caller's environment (the request's
    headers, or whatever the starter of a set-user-id install set)."""
    w.reset()
    w.make_tree(ORIGINAL)
    session = w.create_session()
    w.run(query=w.cmd(session, "x.tar", "export"))
    seen = w.scratch_dir() + "/env"
    with open(w.PRE_SCRIPT, "w") as f:
        f.write("#!/bin/sh\nenv > %s\n" % seen)
    status, _, _ = w.run(query=w.cmd(session, "x.tar", "import"),
                         env_extra={"HTTP_X_PROBE": "from the client", "BASH_ENV": "/tmp/x"})
    w.equal(status, 0, "import with a recording stop script")
    with open(seen) as f:
        names = {line.split("=", 1)[0] for line in f.read().splitlines()}
    w.check("HTTP_X_PROBE" not in names and "BASH_ENV" not in names,
            "the caller's environment does not reach the scripts: %s" % sorted(names))
    w.check("PATH" in names, "the scripts get a PATH")


def setuid_install():
    """Installed set-user-id root and started by another user: web requests act as user 0, a
    command line only with the caller's own rights."""
    w.reset()
    w.make_tree(ORIGINAL)
    program = "/qx/bin/SonveyZekSupport"
    shutil.copy(w.PROGRAM, program)
    os.chmod(program, 0o4755)
    cwd = "/var/qx/caller"  # inside the sandbox: reachable whatever the temporary folder is
    os.makedirs(cwd)
    os.chmod(cwd, 0o777)

    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    def run_as_nobody(args, env):
        env = dict(env, PATH="/usr/sbin:/usr/bin:/sbin:/bin")
        done = subprocess.run([program] + args, env=env, cwd=cwd, capture_output=True,
                              timeout=120, preexec_fn=as_nobody)
        return done.returncode, done.stdout.decode("latin-1")

    status, out = run_as_nobody([], {"QUERY_STRING": "createdir=1"})
    w.check(status == 0 and "::%s/d" % w.SANDBOX in out, "a web request acts as user 0: %r" % out)
    status, _ = run_as_nobody(["/etc/qx/owned.tar", "export", "Sonvey"], {})
    w.equal(status, 3, "a command line may not write where its caller may not")
    w.check(not os.path.exists("/etc/qx/owned.tar"), "no archive written as user 0")
    status, _ = run_as_nobody([cwd + "/mine.tar", "export", "Sonvey"], {})
    w.equal(status, 0, "a command line writes where its caller may")
    w.equal(os.stat(cwd + "/mine.tar").st_uid, 65534, "the archive belongs to the caller")


def starter_that_ignores_children():
    """Started by a process that ignores SIGCHLD, which a program inherits: it still learns how tar
    and the restore scripts ended, so exports and imports succeed as ever, from a shell too."""
    w.reset()
    w.make_tree(ORIGINAL)
    session = w.create_session()
    folder = w.scratch_dir()

    def ignoring_children():
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)

    runs = {"web": lambda operation: {"query": w.cmd(session, "x.tar", operation)},
            "shell": lambda operation: {"args": [folder + "/x.tar", operation, "Sonvey"],
                                        "cwd": folder}}
    for mode, request in runs.items():
        w.equal(w.run(**request("export"))[0], 0, "%s: an archive to import" % mode)
        for operation in ("export", "import"):
            status, out, err = w.run(preexec=ignoring_children, **request(operation))
            w.equal(status, 0, "%s %s: %r" % (mode, operation, out + err))
        w.check("The Application Stopped" in out + err and "Started Successfully" in out + err,
                "%s: the scripts' ends are seen: %r" % (mode, out + err))
    w.equal(w.names_of_calls(), ["pre", "post"] * 2, "stopped and started by each import")


# Names that tar reads as escapes on its command line or in a name list ("\057" is "/"), or that
# hold a backslash or a tab. The first two spell a path out of the data tree to a file and a folder.
ESCAPE_OUT = "AudioData\\057..\\057..\\057..\\057..\\057etc\\057qx\\057private"
ODD_NAMES = {ESCAPE_OUT + "\\057secret.key": b"", ESCAPE_OUT: None, "a\\b": b"one backslash",
             "a\\\\b": b"two backslashes", "tab\\tx": b"backslash t", "tab\tx": b"a tab",
             "-dash": b"begins like an option", "*": b"a wildcard"}


def escaped_names_stay_in_the_tree():
    """An archive whose names tar could read as escapes, wildcards or options imports, and every
    later export holds exactly the data tree's entries, by those names, and nothing outside it."""
    w.reset()
    w.make_tree(ORIGINAL)
    w.make_tree({"/etc/qx/private/secret.key": "root only"})
    os.chmod("/etc/qx/private/secret.key", 0o600)
    session = w.create_session()
    archive = "%s/%s/odd.tar" % (w.SANDBOX, session)
    w.write_archive(archive, [("var/qx/QovAmp/" + name, data) for name, data in ODD_NAMES.items()])
    status, out, _ = w.run(query=w.cmd(session, "odd.tar"))
    w.equal(status, 0, "the odd names are imported: %r" % out)
    exported = "%s/%s/again.tar" % (w.SANDBOX, session)
    status, out, err = w.run(query=w.cmd(session, "again.tar", "export"))
    w.equal(status, 0, "the tree with odd names is exported: %r %r" % (out, err))
    names = set()
    if os.path.exists(exported):
        with tarfile.open(exported) as t:
            for member in t.getmembers():
                names.add(member.name)
                if member.isfile():
                    w.check(t.extractfile(member).read() != b"root only",
                            "no root file's content in the archive: %r" % member.name)
    w.check(all(n.startswith("var/qx/QovAmp/") and ".." not in n.split("/") for n in names),
            "every member lies in the data tree: %s" % sorted(names))
    expected = {"var/qx/QovAmp/" + p.rstrip("/") for p in w.tree_files(w.DATA_TREE)
                if not p.startswith(".")}
    w.equal(names, expected, "the archive holds the data tree's entries by their own names")

    # The archive imports again into the same tree.
    before = w.snapshot([w.DATA_TREE])
    status, out, _ = w.run(query=w.cmd(session, "again.tar"))
    w.equal(status, 0, "the export imports again: %r" % out)
    w.equal(w.snapshot([w.DATA_TREE]), before, "and gives the same tree")


def failed_export_keeps_the_earlier_archive():
    """An export that fails for want of room leaves the earlier archive of that name whole and no
    temporary file beside it."""
    w.reset()
    w.make_tree(ORIGINAL)
    with open(w.AUDIO + "/big.g711", "wb") as f:
        f.write(os.urandom(1536 * 1024))
    # The sandbox on a 4 MB file system: room for one archive, not for a second, bigger one.
    os.makedirs(w.SANDBOX)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", w.SANDBOX],
                   check=True)
    try:
        session = w.create_session()
        folder = "%s/%s" % (w.SANDBOX, session)
        status, _, _ = w.run(query=w.cmd(session, "backup.tar", "export"))
        w.equal(status, 0, "the first export fits")
        kept = w.snapshot([folder])
        with open(w.AUDIO + "/bigger.g711", "wb") as f:
            f.write(os.urandom(2048 * 1024))
        query = w.cmd(session, "backup.tar", "export")
        status, out, _ = w.run(query=query)
        w.equal((status, out), (3, w.HEADER + w.echo(query) + filename_echo(folder + "/backup.tar") +
                                "\n Export  File name is %s/backup.tar \n\n" % folder +
                                " <p> ParseCommand() returned an Error -  3 \n <p> done"),
                "the export that does not fit fails")
        w.equal(w.snapshot([folder]), kept, "the earlier archive is kept whole, nothing beside it")
    finally:
        subprocess.run(["umount", w.SANDBOX], check=True)


def owners_after_an_import():
    """Whatever owners the archive names, what an import writes belongs to root."""
    w.reset()
    w.make_tree(ORIGINAL)
    session = w.create_session()
    members = []
    for name, data in (("var/qx/QovAmp/AudioData/theirs", None),
                       ("var/qx/QovAmp/AudioData/theirs/song.g711", b"song"),
                       ("var/qx/QovAmp/AudioData/song1.g711", b"replaced"),
                       ("var/qx/QovAmp/playlist1.txt", b"song.g711\n")):
        info = tarfile.TarInfo(name)
        info.uid = info.gid = 1234
        info.uname = info.gname = ""
        if data is None:
            info.type, info.mode = tarfile.DIRTYPE, 0o755
        else:
            info.size = len(data)
        members.append((info, None if data is None else io.BytesIO(data)))
    w.write_archive("%s/%s/x.tar" % (w.SANDBOX, session), members)
    status, out, _ = w.run(query=w.cmd(session, "x.tar"))
    w.equal(status, 0, "imported: %r" % out)
    for path in (w.AUDIO + "/theirs", w.AUDIO + "/theirs/song.g711", w.AUDIO + "/song1.g711",
                 w.DATA_TREE + "/playlist1.txt"):
        st = os.lstat(path)
        w.equal((st.st_uid, st.st_gid), (0, 0), "%s belongs to root" % path)


SCRATCH_REFUSED = (' <p> Zeksupport Error : Cannot use the scratch file "test" in the working '
                   'folder: it must be a regular file with one name, not a link, a fifo or '
                   'anything else')


def scratch_file_that_is_no_file():
    """Run from a folder that others may write, whose "test" is a fifo, a link or a second name of
    another file: refused at once, before anything is stopped or written."""
    w.reset()
    w.make_tree(ORIGINAL)
    folder = w.scratch_dir()
    os.chmod(folder, 0o1777)
    status, _, _ = w.run(args=[folder + "/x.tar", "export", "Sonvey"], cwd=folder)
    w.equal(status, 0, "an archive to import")
    victim = w.scratch_dir() + "/victim"
    with open(victim, "w") as f:
        f.write("another file")
    for what, make in (("a fifo", lambda path: os.mkfifo(path)),
                       ("a symbolic link", lambda path: os.symlink(victim, path)),
                       ("a second name", lambda path: os.link(victim, path)),
                       ("a folder", lambda path: os.mkdir(path))):
        make(folder + "/test")
        for operation in ("export", "import"):
            status, out, err = w.run(args=[folder + "/x.tar", operation, "Sonvey"], cwd=folder,
                                     timeout=20)
            w.equal(status, 3, "%s as the scratch file: the %s is refused: %r" % (what, operation, err))
            w.check(SCRATCH_REFUSED in err, "%s: the %s says why: %r" % (what, operation, err))
        w.equal(w.calls(), [], "%s: nothing stopped" % what)
        with open(victim) as f:
            w.equal(f.read(), "another file", "%s: the other file is untouched" % what)
        w.check(os.path.lexists(folder + "/test"), "%s: left as it is" % what)
        if os.path.isdir(folder + "/test") and not os.path.islink(folder + "/test"):
            os.rmdir(folder + "/test")
        elif os.path.lexists(folder + "/test"):
            os.unlink(folder + "/test")


def main():
    w.setup(sys.argv)
    export_listdir_import_cleanup()
    import_failures()
    export_failures()
    post_bodies()
    command_line()
    client_gone_during_import()
    scripts_get_a_fixed_environment()
    setuid_install()
    starter_that_ignores_children()
    escaped_names_stay_in_the_tree()
    failed_export_keeps_the_earlier_archive()
    owners_after_an_import()
    scratch_file_that_is_no_file()
    w.finish()


if __name__ == "__main__":
    main()
