#!/usr/bin/env python3
"""What keeps the player's data and the machine safe from an import or export that has nothing to
give, a mount inside the tree, a wide archive, a full disk and a caller's limits and signals: each
refused with its own text before anything is stopped or removed."""
import grp
import io
import os
import resource
import signal
import stat
import subprocess
import sys
import tarfile

import webtest as w

ORIGINAL = {
    w.AUDIO + "/song1.g711": "first song",
    w.AUDIO + "/.keep": "hidden entries of the audio directory",
    w.DATA_TREE + "/playlist0.txt": "song1.g711\n",
}
STARTED = " \n\n The   Applicaton  was Started Successfully <p> "
SONGS = "/run/qx/songs"   # a folder outside the tree, as a larger disk's would be


def prepare(files=ORIGINAL):
    w.reset()
    w.make_tree(files)
    return w.create_session()


def tar_bytes(members, fmt=tarfile.GNU_FORMAT):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as t:
        for info, payload in members:
            t.addfile(info, payload)
    return buffer.getvalue()


def song(name="new.g711", data=b"new song"):
    info = tarfile.TarInfo("var/qx/QovAmp/AudioData/" + name)
    info.size = len(data)
    return info, io.BytesIO(data)


def lone_header(kind):
    """A long-name ("K": GNU's long link name, "L": long name) or extended ("x") header and its
    data, then the end-of-archive blocks: no member follows it."""
    if kind == "x":
        info, payload = song()
        info.pax_headers = {"comment": "a header and nothing after it"}
        whole = tar_bytes([(info, payload)], tarfile.PAX_FORMAT)
    else:
        info = tarfile.TarInfo("var/qx/QovAmp/AudioData/" + "n" * 120)
        if kind == "K":
            info.type = tarfile.SYMTYPE
            info.linkname = "l" * 120
        whole = tar_bytes([(info, io.BytesIO(b""))])
    w.check(whole[156:157] == kind.encode(), "the first header is a %s header" % kind)
    return whole[:1024] + bytes(1024)


def data_after(tail):
    return tar_bytes([song()]) + tail


def one_zero_block():
    """A member and a single zero block: what an archive cut inside its end looks like."""
    return tar_bytes([song()])[:1024] + bytes(512)


UPLOADS = [
    ("512 zero bytes", bytes(512), 'the archive holds no data below "var/qx/QovAmp/"'),
    ("1 KiB of zero bytes", bytes(1024), 'the archive holds no data below "var/qx/QovAmp/"'),
    ("10 KiB of zero bytes", bytes(10240), 'the archive holds no data below "var/qx/QovAmp/"'),
    ("1 MiB of zero bytes", bytes(1 << 20), 'the archive holds no data below "var/qx/QovAmp/"'),
    ("a lone K header", lone_header("K"), 'the archive holds no data below "var/qx/QovAmp/"'),
    ("a lone L header", lone_header("L"), 'the archive holds no data below "var/qx/QovAmp/"'),
    ("a lone x header", lone_header("x"), 'the archive holds no data below "var/qx/QovAmp/"'),
    ("zero blocks before a member", bytes(1024) + tar_bytes([song()]),
     'the archive holds no data below "var/qx/QovAmp/"'),
    ("a member after the end", data_after(tar_bytes([song("late.g711")])),
     "data after the end of the archive"),
    ("one byte after the end", data_after(b"x"), "data after the end of the archive"),
    ("a single zero block at the end", one_zero_block(), "truncated archive"),
]


def uploads_without_data():
    """Each upload that holds no data, or more than its end says, is refused before the stop
    script: the songs stay."""
    for what, content, reason in UPLOADS:
        session = prepare()
        archive = "%s/%s/x.tar" % (w.SANDBOX, session)
        with open(archive, "wb") as f:
            f.write(content)
        before = w.snapshot([w.DATA_TREE])
        query = w.cmd(session, "x.tar")
        status, out, _ = w.run(query=query)
        w.equal(status, 3, "%s: refused: %r" % (what, out[-300:]))
        w.check(out.endswith(' <p> Zeksupport Error : Archive "%s" refused: %s <p> ParseCommand() '
                             'returned an Error -  3 \n <p> done' % (archive, reason)),
                "%s: the answer says why: %r" % (what, out[-300:]))
        w.equal(w.calls(), [], "%s: nothing stopped" % what)
        w.equal(w.snapshot([w.DATA_TREE]), before, "%s: the songs are kept" % what)
        w.no_staging_left()
    # A sound archive with the padding tar writes, and more zero blocks after it, still imports.
    session = prepare()
    archive = "%s/%s/x.tar" % (w.SANDBOX, session)
    with open(archive, "wb") as f:
        f.write(tar_bytes([song()]) + bytes(4096))
    status, out, _ = w.run(query=w.cmd(session, "x.tar"))
    w.equal(status, 0, "zero bytes after the end are padding: %r" % out[-300:])
    w.check(os.path.exists(w.AUDIO + "/new.g711"), "the padded archive was imported")


def unmount_below(top):
    """Unmounts whatever is mounted below top, wherever a run may have carried it."""
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    for point in reversed(points):
        if point.startswith(top + "/"):
            subprocess.run(["umount", "-l", point], check=False)


def mount(kind):
    """A tmpfs, or a bind mount of SONGS, on the audio folder, holding the songs."""
    os.makedirs(SONGS, exist_ok=True)
    if kind == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", w.AUDIO], check=True)
    else:
        subprocess.run(["mount", "--bind", SONGS, w.AUDIO], check=True)
    with open(w.AUDIO + "/song1.g711", "w") as f:
        f.write("first song")


def mounts_inside_the_tree():
    """A file system or a bind mount inside the data tree: import and export are refused before
    anything is stopped, and no removal (a leftover staging folder, a session's clean-up) empties
    what is mounted."""
    for kind in ("tmpfs", "bind"):
        session = prepare()
        w.run(query=w.cmd(session, "x.tar", "export"))
        mount(kind)
        try:
            mounted = w.snapshot([w.AUDIO])
            archive = "%s/%s/x.tar" % (w.SANDBOX, session)
            status, out, _ = w.run(query=w.cmd(session, "x.tar"))
            w.equal(status, 3, "%s: the import is refused: %r" % (kind, out[-300:]))
            w.check(' <p> Zeksupport Error : Import of "%s" failed: a file system is mounted inside '
                    'the data tree at "%s". Nothing was changed' % (archive, w.AUDIO) in out,
                    "%s: the import says why: %r" % (kind, out[-300:]))
            status, out, _ = w.run(query=w.cmd(session, "y.tar", "export"))
            w.equal(status, 3, "%s: the export is refused: %r" % (kind, out[-300:]))
            w.check(' <p> Zeksupport Error : Export of "%s/%s/y.tar" failed: a file system is '
                    'mounted inside the data tree at "%s"' % (w.SANDBOX, session, w.AUDIO) in out,
                    "%s: the export says why: %r" % (kind, out[-300:]))
            w.check(not os.path.exists("%s/%s/y.tar" % (w.SANDBOX, session)), "%s: no archive" % kind)
            w.equal(w.calls(), [], "%s: nothing stopped" % kind)
            w.equal(w.snapshot([w.AUDIO]), mounted, "%s: the mounted songs are kept" % kind)
            w.no_staging_left()
        finally:
            unmount_below("/var/qx")
    removals_stay_on_their_mount()


def removals_stay_on_their_mount():
    session = prepare()
    os.makedirs(SONGS, exist_ok=True)
    with open(SONGS + "/kept.g711", "w") as f:
        f.write("on the larger disk")
    songs = w.snapshot([SONGS])
    # A staging folder left by a cut-off import, with a bind mount in its old tree.
    leftover = "/var/qx/.QovAmp-import.ABCDEF"
    os.makedirs(leftover + "/root/var/qx/QovAmp/AudioData")
    with open(leftover + "/root/var/qx/QovAmp/playlist0.txt", "w") as f:
        f.write("old")
    # A session folder with a bind mount below it.
    inside = "%s/%s/sub/mnt" % (w.SANDBOX, session)
    os.makedirs(inside)
    mounts = [leftover + "/root/var/qx/QovAmp/AudioData", inside]
    for target in mounts:
        subprocess.run(["mount", "--bind", SONGS, target], check=True)
    try:
        status, out, _ = w.run(query=w.cmd(session, "x.tar", "export"))
        w.equal(status, 0, "an export after a cut-off import: %r" % out[-300:])
        w.check(not os.path.exists(leftover + "/root/var/qx/QovAmp/playlist0.txt"),
                "the leftover staging folder was cleared")
        w.equal(w.snapshot([SONGS]), songs, "the leftover's removal keeps the mounted songs")
        status, out, _ = w.run(query="cleanup=" + session)
        w.equal(status, 0, "the clean-up ends: %r" % out)
        w.check(' <p> Zeksupport Error : DeleteDirectory: "%s" is a mount point: kept with all it '
                'holds.' % inside in out, "the clean-up says what it kept: %r" % out)
        w.equal(w.snapshot([SONGS]), songs, "the clean-up keeps the mounted songs")
        w.check(not os.path.exists("%s/%s/x.tar" % (w.SANDBOX, session)), "the archive went")
    finally:
        unmount_below("/var/qx")


def age_sweep_stays_on_its_mount(fake_time):
    """The age sweep removes stale session folders, but neither one that is itself a mount point
    nor what is mounted inside one."""
    w.reset()
    os.makedirs(SONGS, exist_ok=True)
    with open(SONGS + "/kept.g711", "w") as f:
        f.write("on the larger disk")
    songs = w.snapshot([SONGS])
    stale = w.create_session()
    itself = w.SANDBOX + "/dMOUNTED_1"
    inside = "%s/%s/mnt" % (w.SANDBOX, stale)
    os.makedirs(itself)
    os.makedirs(inside)
    try:
        for target in (itself, inside):
            subprocess.run(["mount", "--bind", SONGS, target], check=True)
        status, out, _ = w.run(query="cleanup=dMISSING_1",
                               env_extra={"LD_PRELOAD": fake_time, "QX_FAKE_NOW": str(10 ** 10),
                                          "ASAN_OPTIONS": "verify_asan_link_order=0"})
        w.equal(status, 0, "the sweep ends: %r" % out)
        for point in (itself, inside):
            w.check(' <p> Zeksupport Error : DeleteDirectory: "%s" is a mount point: kept with all '
                    'it holds.' % point in out, "the sweep says it kept %s: %r" % (point, out))
        w.equal(w.snapshot([SONGS]), songs, "the sweep keeps the mounted songs")
    finally:
        unmount_below("/var/qx")


def exports_keep_the_readers():
    """An archive is root's and the web server's group's only, whatever modes the tree's files
    have; a data tree that is a link is not followed."""
    session = prepare()
    key = w.DATA_TREE + "/key"
    with open(key, "w") as f:
        f.write("secret")
    os.chmod(key, 0o600)
    web_group = grp.getgrnam("www-data").gr_gid
    archive = "%s/%s/x.tar" % (w.SANDBOX, session)
    status, out, _ = w.run(query=w.cmd(session, "x.tar", "export"))
    w.equal(status, 0, "export: %r" % out[-300:])
    st = os.stat(archive)
    w.equal((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, web_group),
            "the archive is 0640, root's and the web server's group's")
    folder = os.stat(os.path.dirname(archive))
    w.check(folder.st_mode & 0o011 == 0o011, "the web server can reach the session folder")

    # Another group configured.
    other = grp.getgrnam("nogroup").gr_gid
    with open(w.CONFIG_FILE, "w") as f:
        f.write("ArchiveGroup = nogroup\n")
    status, out, _ = w.run(query=w.cmd(session, "y.tar", "export"))
    w.equal((status, os.stat("%s/%s/y.tar" % (w.SANDBOX, session)).st_gid if status == 0 else None),
            (0, other), "the configured group: %r" % out[-300:])
    with open(w.CONFIG_FILE, "w") as f:
        f.write("ArchiveGroup = nosuchgroup9\n")
    status, out, err = w.run(query=w.cmd(session, "z.tar", "export"))
    z = "%s/%s/z.tar" % (w.SANDBOX, session)
    w.equal((status, os.stat(z).st_gid if status == 0 else None), (0, 0),
            "without that group the archive is root's alone: %r" % out[-300:])
    w.check('the group "nosuchgroup9" (ArchiveGroup) does not exist' in err,
            "the web server's log says why: %r" % err)
    os.unlink(w.CONFIG_FILE)

    # A data tree that is a link to a root-only folder.
    session = prepare()
    os.makedirs("/var/qx/private", mode=0o700)
    with open("/var/qx/private/key", "w") as f:
        f.write("secret")
    os.chmod("/var/qx/private/key", 0o600)
    subprocess.run(["rm", "-rf", w.DATA_TREE], check=True)
    os.symlink("/var/qx/private", w.DATA_TREE)
    archive = "%s/%s/x.tar" % (w.SANDBOX, session)
    status, out, _ = w.run(query=w.cmd(session, "x.tar", "export"))
    w.equal(status, 3, "a linked data tree is refused: %r" % out[-300:])
    w.check(' <p> Zeksupport Error : Export of "%s" failed: the data tree is a symbolic link'
            % archive in out, "the export says why: %r" % out[-300:])
    w.check(not os.path.exists(archive), "no archive of the link's target")


def one_post_fills_no_disk():
    """One body of many exports on a small /var/qx: the exports stop at the reserve, the
    refusal says so, and the body's later requests do not run."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", "/var/qx"], check=True)
    try:
        session = prepare({w.AUDIO + "/big.g711": "b" * (600 * 1024)})
        requests = ["cmd=%s*-var-qx-cplcfg-%s-a%d.tar*export*Sonvey" % (session, session, i)
                    for i in range(20)]
        status, out, _ = w.run(post=";".join(requests))
        w.equal(status, 3, "the body ends with the refusal: %r" % out[-400:])
        made = [n for n in os.listdir("%s/%s" % (w.SANDBOX, session)) if n.endswith(".tar")]
        fs = os.statvfs("/var/qx")
        w.check(fs.f_bavail * fs.f_frsize >= fs.f_blocks * fs.f_frsize // 10,
                "10 %% of the file system stays free (%d archives)" % len(made))
        w.equal(out.count("the archive would leave less free space on /var/qx than the reserve"), 1,
                "one refusal for space: %r" % out[-400:])
        w.check(out.endswith(" <p> Zeksupport Error : Too little free space on /var/qx: the "
                             "remaining requests were not run <p> done"),
                "the rest of the body is not run: %r" % out[-300:])
        w.equal(out.count("QueryString"), len(made) + 1, "no request after the refusal ran")
        w.check(3 <= len(made) < 20, "the exports that fit were made: %d" % len(made))
    finally:
        subprocess.run(["umount", "/var/qx"], check=True)


def callers_limits_and_signals():
    """A caller with small limits and ignored signals: the start script runs with the system's
    limits and no signal ignored or blocked; a file size limit fails the import with a text."""
    # An archive larger than every file size limit below.
    session = prepare(dict(ORIGINAL, **{w.AUDIO + "/long.g711": "l" * 40000}))
    w.run(query=w.cmd(session, "x.tar", "export"))
    seen = "/run/qx/seen"
    w.add_to_stop_script("cat /proc/$$/limits > %s.limits\ngrep -E '^Sig(Ign|Blk)' /proc/self/status > "
                         "%s.signals\n" % (seen, seen))

    def narrow():
        # Soft limits: raising a hard one needs a capability that the sandbox may not have.
        for which, soft in ((resource.RLIMIT_CPU, 30), (resource.RLIMIT_NOFILE, 64)):
            resource.setrlimit(which, (soft, resource.getrlimit(which)[1]))
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        signal.signal(signal.SIGALRM, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})

    status, out, _ = w.run(query=w.cmd(session, "x.tar"), preexec=narrow)
    w.equal(status, 0, "the import runs: %r" % out[-300:])
    with open("/proc/1/limits") as f:
        system = f.read()
    try:
        with open(seen + ".limits") as f:
            limits = f.read()
        with open(seen + ".signals") as f:
            signals = f.read()
    except FileNotFoundError:
        limits = signals = ""
    w.equal(limits, system, "the script has the system's limits")
    w.equal(signals, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n",
            "the script ignores and blocks no signal")

    before = w.snapshot([w.DATA_TREE])
    archive = "%s/%s/x.tar" % (w.SANDBOX, session)
    for size in (0, 512, 20000):
        w.write_scripts()
        if os.path.exists(w.CALLS_LOG):
            os.unlink(w.CALLS_LOG)
        status, out, _ = w.run(query=w.cmd(session, "x.tar"), preexec=lambda size=size:
                               resource.setrlimit(resource.RLIMIT_FSIZE,
                                                  (size, resource.getrlimit(resource.RLIMIT_FSIZE)[1])))
        w.equal(status, 3, "a file size limit of %d fails the import: %r" % (size, out[-300:]))
        w.check(' <p> Zeksupport Error : Import of "%s" failed: the archive cannot be copied: File '
                'too large. Nothing was changed' % archive in out,
                "limit %d: the answer says why: %r" % (size, out[-300:]))
        w.equal(w.calls(), [], "limit %d: nothing stopped" % size)
        w.equal(w.snapshot([w.DATA_TREE]), before, "limit %d: the data is kept" % size)
        w.no_staging_left()


def main():
    w.setup(sys.argv)
    uploads_without_data()
    mounts_inside_the_tree()
    age_sweep_stays_on_its_mount(sys.argv[2])
    exports_keep_the_readers()
    one_post_fills_no_disk()
    callers_limits_and_signals()
    w.finish()


if __name__ == "__main__":
    main()
