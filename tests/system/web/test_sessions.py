#!/usr/bin/env python3
"""Session directories of SonveyZekSupport: creation with the flood clean-up, listing, deletion
with the depth limit and the age sweep, links never followed."""
import os
import sys

import webtest as w


def create_without_sandbox():
    w.reset()
    status, out, _ = w.run(query="createdir=1")
    names = os.listdir(w.SANDBOX)
    w.equal(len(names), 1, "one session directory created")
    path = "%s/%s" % (w.SANDBOX, names[0] if names else "?")
    w.equal((status, out), (0, w.HEADER + w.echo("createdir=1") +
                            '<p> stat failed on "/var/qx/cplcfg"\r\n'
                            '<p> try to create "/var/qx/cplcfg"\r\n'
                            '<p> base directory "/var/qx/cplcfg" created \r\n'
                            '<p> Unique directory "%s" created is enclosed in double colons below:\r\n'
                            "<p> ::%s::\r\n" % (path, path)), "createdir without a sandbox")
    w.check(len(path) <= 33, "session path of at most 33 characters")


def flood(existing):
    """existing directories in the sandbox: even ones empty, odd ones holding a file."""
    w.reset()
    os.makedirs(w.SANDBOX)
    for i in range(existing):
        os.makedirs("%s/s%02d" % (w.SANDBOX, i))
        if i % 2:
            w.make_tree({"%s/s%02d/keep.tar" % (w.SANDBOX, i): "x"})
    with open(w.SANDBOX + "/file-not-dir", "w") as f:
        f.write("x")
    status, out, _ = w.run(query="createdir=1")
    body = out[len(w.HEADER + w.echo("createdir=1")):]
    names = set(os.listdir(w.SANDBOX))
    w.equal(status, 0, "createdir with %d directories: status" % existing)
    if existing < 10:
        w.check(not body.startswith("<p> flood"), "no flood clean-up with %d directories" % existing)
        w.equal(len(names), existing + 2, "the new directory joins %d" % existing)
    else:
        w.check(body.startswith("<p> flood clean up ... \r\n<p> Unique directory"),
                "flood clean-up text first with %d directories: %r" % (existing, body))
        kept = sorted(n for n in names if n.startswith("s"))
        w.equal(kept, ["s%02d" % i for i in range(existing) if i % 2],
                "the flood clean-up removes the empty directories only")
        w.check("file-not-dir" in names, "files in the sandbox stay")
    w.check("::%s/d" % w.SANDBOX in body, "a new directory is created all the same")


def listing():
    w.reset()
    session = w.create_session()
    path = "%s/%s" % (w.SANDBOX, session)
    os.chmod(w.SANDBOX, 0o755)
    status, out, _ = w.run(query="listdir=" + session)
    w.equal((status, out), (0, w.HEADER + w.echo("listdir=" + session) +
                            ' <p> Directory listing for directory "%s". <p> ::::\n <p> done' % path),
            "empty session directory lists as two meeting marks")
    w.make_tree({path + "/a.tar": "a", path + "/b c.tar": "b", path + "/sub/inner.tar": "c"})
    status, out, _ = w.run(query="listdir=" + session)
    start = w.HEADER + w.echo("listdir=" + session) + \
        ' <p> Directory listing for directory "%s". <p> ::' % path
    w.check(out.startswith(start) and out.endswith("::\n <p> done"), "listing frame: %r" % out)
    listed = out[len(start):-len("::\n <p> done")].split(",")
    w.equal(sorted(listed), [path + "/a.tar", path + "/b c.tar"], "files listed, subdirectories not")
    w.equal(oct(os.stat(w.SANDBOX).st_mode & 0o7777), oct(0o755), "the listing changes no mode")
    status, out, _ = w.run(query="listdir=dMISSING_1")
    w.equal((status, out), (0, w.HEADER + w.echo("listdir=dMISSING_1") +
                            ' <p> Zeksupport  Error : ListDirectory: Cannot read directory '
                            '"/var/qx/cplcfg/dMISSING_1".'), "listing a missing directory")
    status, out, _ = w.run(query="listdir=../QovAmp")
    w.equal(status, 1, "a word with a separator is refused")
    w.check("must name one directory" in out and "Directory listing" not in out, "refusal text")


def nested(root, levels):
    """root/l1/l2/.../l<levels>, a file in each; returns the deepest directory."""
    path = root
    for level in range(1, levels + 1):
        path += "/l%d" % level
        w.make_tree({path + "/f%d.tar" % level: "x"})
    return path


def depth_limit():
    w.reset()
    session = w.create_session()
    path = "%s/%s" % (w.SANDBOX, session)
    nested(path, 9)
    status, out, _ = w.run(query="cleanup=" + session)
    w.equal((status, out), (0, w.HEADER + w.echo("cleanup=" + session)),
            "nine levels are deleted without a text")
    w.check(not os.path.exists(path), "nine levels deleted completely")

    session = w.create_session()
    path = "%s/%s" % (w.SANDBOX, session)
    deepest = nested(path, 10)
    status, out, _ = w.run(query="cleanup=" + session)
    expected = ' <p>  Zeksupport Error : DeleteDirectory: Too man directory levels "%s".' % deepest
    parent = os.path.dirname(deepest)
    for _ in range(10):
        expected += ' <p>Zeksupport  Error : DeleteDirectory: Could not delete directory "%s".' % parent
        parent = os.path.dirname(parent)
    w.equal((status, out), (0, w.HEADER + w.echo("cleanup=" + session) + expected),
            "the tenth level stays with one text for it and one for each directory above")
    w.equal(sorted(os.listdir(deepest)), ["f10.tar"], "the tenth level keeps its contents")
    w.equal(os.listdir(os.path.dirname(deepest)), ["l10"], "the ninth level lost its file")


def links_never_followed():
    w.reset()
    w.make_tree({"/var/qx/outside/dir/precious": "p", "/var/qx/outside/file": "f"})
    session = w.create_session()
    path = "%s/%s" % (w.SANDBOX, session)
    os.symlink("/var/qx/outside/dir", path + "/dirlink")
    os.symlink("/var/qx/outside/file", path + "/filelink")
    os.symlink("/var/qx/outside/dir", w.SANDBOX + "/sandboxlink")
    before = w.snapshot(["/var/qx/outside"])
    status, out, _ = w.run(query="cleanup=" + session)
    w.equal((status, out), (0, w.HEADER + w.echo("cleanup=" + session)), "cleanup with links")
    w.check(not os.path.lexists(path), "the session directory and its links are gone")
    w.equal(w.snapshot(["/var/qx/outside"]), before, "what the links point to is untouched")
    # A link in the sandbox is never swept, however old everything looks.
    status, out, _ = w.run(query="cleanup=dMISSING_1", env_extra=fake_now(10 ** 10))
    w.equal((status, out), (0, w.HEADER + w.echo("cleanup=dMISSING_1")), "sweep with a link")
    w.check(os.path.islink(w.SANDBOX + "/sandboxlink"), "a link in the sandbox stays")
    w.equal(w.snapshot(["/var/qx/outside"]), before, "the sweep does not follow the link")
    # A session word naming a link is no directory to delete.
    os.symlink("/var/qx/outside/dir", w.SANDBOX + "/dLINK_1")
    w.run(query="cleanup=dLINK_1")
    w.equal(w.snapshot(["/var/qx/outside"]), before, "cleanup of a link leaves its target")


FAKE_TIME = None  # the preloaded library that answers time() from QX_FAKE_NOW


def long_entries_passed_by():
    """An entry whose full path would pass 99 characters is never cut to another path."""
    w.reset()
    session = w.create_session()
    path = "%s/%s" % (w.SANDBOX, session)
    name = "n" * (100 - len(path) - 1)  # full path of 100 characters
    cut = (path + "/" + name)[:99]
    w.make_tree({path + "/" + name: "long", cut: "what a cut path would name", path + "/ok.tar": "x"})
    passed = (' <p> Zeksupport Error : Path of "%s" in "%s" is too long, passed by. Must be less '
              "than 100 characters" % (name, path))
    status, out, _ = w.run(query="listdir=" + session)
    w.equal((status, out), (0, w.HEADER + w.echo("listdir=" + session) +
                            ' <p> Directory listing for directory "%s". <p> ::' % path +
                            ",".join(sorted([cut, path + "/ok.tar"], key=lambda p: out.find(p))) +
                            "::\n <p> done" + passed), "listing passes the long entry by")
    status, out, _ = w.run(query="cleanup=" + session)
    w.equal((status, out), (0, w.HEADER + w.echo("cleanup=" + session) + passed +
                            ' <p>Zeksupport  Error : DeleteDirectory: Could not delete directory "%s".'
                            % path), "deletion passes the long entry by")
    w.equal(os.listdir(path), [name], "only the long entry stays")


def fake_now(seconds):
    # An AddressSanitizer build of the program accepts the preloaded library only this way.
    return {"LD_PRELOAD": FAKE_TIME, "QX_FAKE_NOW": str(seconds),
            "ASAN_OPTIONS": "verify_asan_link_order=0"}


def age_sweep():
    w.reset()
    old = w.create_session()
    w.make_tree({"%s/%s/x.tar" % (w.SANDBOX, old): "x"})
    changed = int(os.stat("%s/%s" % (w.SANDBOX, old)).st_ctime)
    for age, survives in ((172800, True), (172801, False)):
        status, out, _ = w.run(query="cleanup=dMISSING_1", env_extra=fake_now(changed + age))
        w.equal((status, out), (0, w.HEADER + w.echo("cleanup=dMISSING_1")),
                "cleanup of a missing directory prints nothing (age %d)" % age)
        w.equal(os.path.exists("%s/%s" % (w.SANDBOX, old)), survives,
                "a directory whose status changed %d seconds back %s" %
                (age, "stays" if survives else "is swept"))


def refused_words():
    w.reset()
    session = w.create_session()
    before = w.snapshot()
    for word in ["", ".", "..", "a/b", "../cplcfg"]:
        status, out, _ = w.run(query="cleanup=" + word)
        w.equal(status, 1, "cleanup=%r refused" % word)
        w.check(out.endswith('" must name one directory in "/var/qx/cplcfg"'), "text for %r" % word)
    w.equal(w.snapshot(), before, "refused words touch nothing")
    w.check(os.path.isdir("%s/%s" % (w.SANDBOX, session)), "the session stays")


def main():
    global FAKE_TIME
    w.setup(sys.argv)
    FAKE_TIME = sys.argv[2]
    create_without_sandbox()
    flood(9)
    flood(10)
    flood(12)
    listing()
    depth_limit()
    links_never_followed()
    long_entries_passed_by()
    age_sweep()
    refused_words()
    w.finish()


if __name__ == "__main__":
    main()
