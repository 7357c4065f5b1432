#!/usr/bin/env python3
"""Hostile archives given to SonveyZekSupport's import: each is refused as a whole before the
stop script runs, and nothing anywhere in the private trees changes."""
import io
import os
import subprocess
import sys
import tarfile

import webtest as w


def member(name, kind=tarfile.REGTYPE, link="", data=b"planted"):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    payload = None
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        payload = io.BytesIO(data)
    return info, payload


# (what, members, reason, offending member as the response shows it)
CASES = [
    ("path traversal",
     [member("var/qx/QovAmp/AudioData/fine.g711"), member("var/qx/QovAmp/../../../etc/qx/evil")],
     'member name with a ".." component', '"var/qx/QovAmp/../../../etc/qx/evil"'),
    ("absolute name", [member("/etc/qx/<evil>")],
     "absolute member name", '"/etc/qx/&lt;evil&gt;"'),
    ("absolute link, then a member written through it",
     [member("var/qx/QovAmp/AudioData/esc", tarfile.SYMTYPE, "/etc/qx"),
      member("var/qx/QovAmp/AudioData/esc/evil")],
     "symbolic link", '"var/qx/QovAmp/AudioData/esc"'),
    ("relative link leaving the tree, then a member written through it",
     [member("var/qx/QovAmp/esc", tarfile.SYMTYPE, "../../../etc/qx"),
      member("var/qx/QovAmp/esc/evil")],
     "symbolic link", '"var/qx/QovAmp/esc"'),
    ("link chain whose .. climbs out",
     [member("var/qx/QovAmp/A/B/l2", tarfile.SYMTYPE, "../.."),
      member("var/qx/QovAmp/l1", tarfile.SYMTYPE, "A/B/l2/.."),
      member("var/qx/QovAmp/A/B/l2/../cplcfg/evil")],
     "symbolic link", '"var/qx/QovAmp/A/B/l2"'),
    ("link that stays inside the tree",
     [member("var/qx/QovAmp/in", tarfile.SYMTYPE, "AudioData"), member("var/qx/QovAmp/in/x")],
     "symbolic link", '"var/qx/QovAmp/in"'),
    ("member written through a link on the disk", [member("var/qx/QovAmp/disklink/evil")],
     "member written through a symbolic link", '"var/qx/QovAmp/disklink/evil"'),
    ("hard link to a file outside",
     [member("var/qx/QovAmp/AudioData/hl", tarfile.LNKTYPE, "etc/qx/registry.ini")],
     "hard link", '"var/qx/QovAmp/AudioData/hl"'),
    ("device node", [member("var/qx/QovAmp/AudioData/null", tarfile.CHRTYPE)],
     "device node", '"var/qx/QovAmp/AudioData/null"'),
    ("fifo", [member("var/qx/QovAmp/AudioData/fifo", tarfile.FIFOTYPE)],
     "fifo", '"var/qx/QovAmp/AudioData/fifo"'),
    ("member outside the data tree", [member("var/qx/cplcfg/planted")],
     'member outside "var/qx/QovAmp/"', '"var/qx/cplcfg/planted"'),
    ("audio folder replaced by a file",
     [member("var/qx/QovAmp/AudioData/new.g711"), member("var/qx/QovAmp/AudioData", data=b"a file")],
     "member replacing the audio folder", '"var/qx/QovAmp/AudioData"'),
]


def prepare():
    w.reset()
    w.make_tree({
        w.AUDIO + "/song.g711": "current song",
        w.DATA_TREE + "/playlist0.txt": "song.g711\n",
        "/etc/qx/registry.ini": "[Services\\QovAmp\\Parameters]\n",
        "/var/qx/outside/precious": "must not change",
    })
    os.symlink("/var/qx/outside", w.DATA_TREE + "/disklink")
    return w.create_session()


def refused(what, members, reason, shown, raw=None):
    session = prepare()
    archive = "%s/%s/hostile.tar" % (w.SANDBOX, session)
    if raw is not None:
        with open(archive, "wb") as f:
            f.write(raw)
    else:
        w.write_archive(archive, members)
    before = w.snapshot()
    query = "cmd=%s,%s,import,Sonvey" % (session, archive)
    status, out, _ = w.run(query=query)
    text = ' <p> Zeksupport Error : Archive "%s" refused: %s' % (archive, reason)
    if shown:
        # tar's quoted name is a child's text: its quotes are escaped with it.
        text += ", member " + shown.replace('"', "&quot;")
    w.equal((status, out), (3, w.HEADER + w.echo(query) +
                            '<p>Import/Export filename: "%s" <p> \n' % archive +
                            "\n import File name is %s \n\n" % archive + text +
                            " <p> ParseCommand() returned an Error -  3 \n <p> done"), what)
    w.equal(w.calls(), [], "%s: the application is not stopped" % what)
    after = w.snapshot()
    changed = sorted(set(before.items()) ^ set(after.items()))
    w.equal(changed, [], "%s: nothing changed" % what)


def failed_unchanged(what, session, archive, reason):
    """Imports archive: refused after the extraction with reason, before anything is stopped."""
    before = w.snapshot()
    query = "cmd=%s,%s,import,Sonvey" % (session, archive)
    status, out, _ = w.run(query=query)
    w.equal((status, out), (3, w.HEADER + w.echo(query) +
                            '<p>Import/Export filename: "%s" <p> \n' % archive +
                            "\n import File name is %s \n\n" % archive +
                            ' <p> Zeksupport Error : Import of "%s" failed: %s. Nothing was changed'
                            % (archive, reason) +
                            " <p> ParseCommand() returned an Error -  3 \n <p> done"), what)
    w.equal(w.calls(), [], "%s: the application is not stopped" % what)
    w.equal(w.snapshot(), before, "%s: nothing changed" % what)
    w.no_staging_left()


def sparse_members():
    """A 10 KB archive of a 20 GB sparse file, in GNU's and in POSIX's form, would import a tree that
    no export could save: refused."""
    for form in ("gnu", "posix"):
        session = prepare()
        archive = "%s/%s/sparse.tar" % (w.SANDBOX, session)
        source = w.scratch_dir()
        os.makedirs(source + "/var/qx/QovAmp/AudioData")
        with open(source + "/var/qx/QovAmp/AudioData/hole.g711", "wb") as f:
            f.write(b"start")
            f.truncate(20 << 30)
        subprocess.run(["tar", "--create", "--sparse", "--format=" + form, "--file=" + archive,
                        "--directory=" + source, "var/qx/QovAmp/AudioData/hole.g711"], check=True)
        w.check(os.path.getsize(archive) < 64 * 1024, "%s: a small archive" % form)
        failed_unchanged("a sparse member (%s)" % form, session, archive, "the extraction holds a sparse file")


def data_tree_that_is_a_link_or_a_mount():
    """A data tree that is a symbolic link, on the same file system or not, or a mount point of its
    own cannot be swapped in one rename: refused before anything is stopped, the link and what it
    points to kept as they are."""
    cases = (("a link on the same file system", "the data tree is a symbolic link"),
             ("a mount point", "the data tree is not on the file system of /var/qx"))
    for what, reason in cases:
        session = prepare()
        archive = "%s/%s/x.tar" % (w.SANDBOX, session)
        w.write_archive(archive, [("var/qx/QovAmp/AudioData/new.g711", b"new")])
        if what == "a mount point":
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", w.DATA_TREE], check=True)
            w.make_tree({w.AUDIO + "/song.g711": "current song"})
        else:
            os.rename(w.DATA_TREE, "/var/qx/real-tree")
            os.symlink("real-tree", w.DATA_TREE)
        try:
            failed_unchanged("a data tree that is " + what, session, archive, reason)
        finally:
            if what == "a mount point":
                subprocess.run(["umount", w.DATA_TREE], check=True)


def odd_but_harmless_names():
    """Blanks, an arrow and a line feed in names: imported."""
    session = prepare()
    archive = "%s/%s/odd.tar" % (w.SANDBOX, session)
    w.write_archive(archive, [
        member("var/qx/QovAmp/AudioData/", tarfile.DIRTYPE),
        member("var/qx/QovAmp/AudioData/a b -> c", data=b"arrow"),
        member("var/qx/QovAmp/AudioData/new\nline.g711", data=b"newline"),
    ])
    outside = w.snapshot(["/etc/qx", "/var/qx/outside", "/qx/bin"])
    query = "cmd=%s,%s,import,Sonvey" % (session, archive)
    status, out, _ = w.run(query=query)
    w.equal(status, 0, "odd names are imported: %r" % out)
    w.equal(w.tree_files(w.AUDIO), {"a b -> c", "new\nline.g711"}, "odd names extracted")
    w.equal([c.split()[0] for c in w.calls()], ["pre", "post"], "stopped and started")
    after = w.snapshot(["/etc/qx", "/var/qx/outside", "/qx/bin"])
    after.pop(w.CALLS_LOG, None)
    outside.pop(w.CALLS_LOG, None)
    w.equal(after, outside, "nothing outside the data tree changed")


def set_id_bits_dropped():
    """Members marked set-user-id, set-group-id or sticky are imported without those bits, so that
    an archive cannot plant a program that runs as its owner."""
    session = prepare()
    archive = "%s/%s/setid.tar" % (w.SANDBOX, session)
    members = []
    for name, mode, kind in (("suid", 0o4755, tarfile.REGTYPE), ("sgid", 0o2755, tarfile.REGTYPE),
                             ("sticky", 0o1777, tarfile.DIRTYPE)):
        info, payload = member("var/qx/QovAmp/AudioData/" + name, kind, data=b"#!/bin/sh\n")
        info.mode = mode
        members.append((info, payload))
    w.write_archive(archive, members)
    status, out, _ = w.run(query="cmd=%s,%s,import,Sonvey" % (session, archive))
    w.equal(status, 0, "archive with set-id members imported: %r" % out)
    for name in ("suid", "sgid", "sticky"):
        mode = os.lstat(w.AUDIO + "/" + name).st_mode
        w.equal(mode & 0o7000, 0, "%s imported without set-id or sticky bits" % name)


def main():
    w.setup(sys.argv)
    for what, members, reason, shown in CASES:
        refused(what, members, reason, shown)
    refused("not an archive", [], "tar cannot list the archive", "", raw=os.urandom(4096))
    odd_but_harmless_names()
    set_id_bits_dropped()
    sparse_members()
    data_tree_that_is_a_link_or_a_mount()
    w.finish()


if __name__ == "__main__":
    main()
