#!/usr/bin/env python3
"""SonveyZekSupport as the operator's browser meets it: markup that comes from the request or the
file system is shown as text, never as the page's own, and a request that another site's page makes
the browser send (with the operator's cached login) runs nothing."""
import os
import re
import sys

import webtest as w

SCRIPT = "<script>alert(1)</script>"
IMAGE = "<img src=x onerror=alert(1)>"
HOST = "ctl.example"
REFUSAL = (' <p> Zeksupport Error : Request refused: it was sent by the page of another site '
           '("%s", this host is "%s"); nothing was run')


def foreign_markup(text):
    """The tags in an answer that are not the program's own."""
    return [tag for tag in re.findall(r"<[^>]*>", text) if tag not in ("<p>", "<BR>")]


def markup_is_escaped(session):
    """A body, a request and a name on the disk that hold markup come back as text."""
    path = "%s/%s" % (w.SANDBOX, session)
    body = "cmd=%s,%s/x.tar,export,Sonvey%s" % (session, path, SCRIPT)
    status, out, _ = w.run(post=body)
    w.equal(foreign_markup(out), [], "markup in a body: %r" % out[:300])
    w.check('string = "cmd=%s,%s/x.tar,export,Sonvey&lt;script&gt;alert(1)&lt;/script&gt;"'
            % (session, path) in out, "the body is echoed escaped: %r" % out[:400])

    query = 'cmd=%s,%s/%s",export,Sonvey' % (session, path, IMAGE)
    status, out, _ = w.run(query=query)
    w.equal(status, 0, "an export of a name with markup: %r" % out)
    w.equal(foreign_markup(out), [], "markup in a request: %r" % out)
    escaped = "%s/&lt;img src=x onerror=alert(1)&gt;&quot;" % path
    w.check(w.echo('cmd=%s,%s,export,Sonvey' % (session, escaped)) in out and
            'filename: "%s" <p>' % escaped in out and "The %s file  is created" % escaped in out,
            "the request and the archive name are echoed escaped: %r" % out)
    w.check(os.path.isfile('%s/%s"' % (path, IMAGE)), "the archive is made under its own name")

    status, out, _ = w.run(query="listdir=" + session)
    w.equal(foreign_markup(out), [], "markup in a listed name: %r" % out)
    w.check("::%s::" % escaped in out, "the name is listed escaped: %r" % out)

    # The word is refused, and its echo in the refusal is text as well.
    status, out, _ = w.run(query="listdir=" + IMAGE)
    w.equal(foreign_markup(out), [], "markup in a refused word: %r" % out)


def childrens_texts_stay_out(session):
    """What tar and the restore scripts write, markup included, is not put into the answer raw."""
    path = "%s/%s" % (w.SANDBOX, session)
    w.add_to_stop_script("echo '%s'; echo '%s' >&2\n" % (SCRIPT, IMAGE))
    w.write_script(w.POST_SCRIPT, "echo '%s'; echo '%s' >&2\nexit 0\n" % (SCRIPT, IMAGE))
    w.run(query="cmd=%s,%s/all.tar,export,Sonvey" % (session, path))
    w.write_archive(path + "/bad.tar", [("var/qx/QovAmp/" + IMAGE, b"x"),
                                        ("var/qx/QovAmp/../" + SCRIPT, b"x")])
    for archive, answer in (("all.tar", "Started Successfully"), ("bad.tar", "refused")):
        status, out, _ = w.run(query="cmd=%s,%s/%s,import,Sonvey" % (session, path, archive))
        w.check(answer in out, "%s: %s" % (archive, answer))
        w.equal(foreign_markup(out), [], "markup of tar and the scripts (%s): %r" % (archive, out))
    w.write_scripts()


def exports(session):
    return sorted(n for n in os.listdir("%s/%s" % (w.SANDBOX, session)) if n.startswith("e"))


def other_sites_are_refused(session):
    """A form posted or a link followed from another site's page: refused before anything runs,
    with the body neither read nor echoed; this site's own page and the management tool (no
    header) go on."""
    path = "%s/%s" % (w.SANDBOX, session)
    # The program's own "*" and "-" coding passes through a plain HTML form unchanged.
    body = "cmd=%s*-var-qx-cplcfg-%s-e1.tar*export*Sonvey" % (session, session)
    before = w.snapshot()
    cases = (
        ("cross-site POST", {"HTTP_ORIGIN": "https://evil.example"}, "https://evil.example"),
        ("Referer-only POST", {"HTTP_REFERER": "https://evil.example/page.html"},
         "https://evil.example/page.html"),
        ("POST whose Origin is null", {"HTTP_ORIGIN": "null"}, "null"),
        ("POST from this host's name on another port", {"HTTP_ORIGIN": "https://%s:8443" % HOST},
         "https://%s:8443" % HOST),
        ("POST the browser calls cross-site", {"HTTP_SEC_FETCH_SITE": "cross-site"}, "cross-site"),
        # A page of this host on another port or over plain HTTP, with no Referer.
        ("POST the browser calls same-site", {"HTTP_SEC_FETCH_SITE": "same-site"}, "same-site"),
    )
    for what, headers, sender in cases:
        env = dict(headers, HTTP_HOST=HOST)
        status, out, _ = w.run(post=body, env_extra=env)
        w.equal((status, out), (1, w.HEADER + "\n" + REFUSAL % (sender, HOST)), what)
        query = "cmd=%s,%s/e1.tar,export,Sonvey" % (session, path)
        status, out, _ = w.run(query=query, env_extra=env)
        w.equal((status, out), (1, w.HEADER + REFUSAL % (sender, HOST)), what + " as a GET")
    w.equal(exports(session), [], "no refused request wrote an export")
    w.equal(w.snapshot(), before, "no refused request changed anything")

    status, out, _ = w.run(query="createdir=1", env_extra={"HTTP_HOST": HOST,
                                                           "HTTP_ORIGIN": "https://e.example"})
    w.check(status == 1 and "::" not in out, "a refused createdir makes no session: %r" % out)
    w.equal(w.snapshot(), before, "a refused createdir changed nothing")

    goes_on = (
        ("same-site Origin", {"HTTP_HOST": HOST, "HTTP_ORIGIN": "https://" + HOST}),
        ("same-site Referer", {"HTTP_HOST": HOST + ":8443",
                               "HTTP_REFERER": "https://%s:8443/QovAmp/" % HOST}),
        ("no Origin and no Referer", {"HTTP_HOST": HOST}),
        ("typed in by the operator", {"HTTP_HOST": HOST, "HTTP_SEC_FETCH_SITE": "none"}),
        ("no header at all", {}),
    )
    for number, (what, env) in enumerate(goes_on, 2):
        body = "cmd=%s*-var-qx-cplcfg-%s-e%d.tar*export*Sonvey" % (session, session, number)
        status, out, _ = w.run(post=body, env_extra=env)
        w.check(status == 0 and "The %s/e%d.tar file  is created" % (path, number) in out,
                "%s: the export runs: %r" % (what, out[-300:]))
    w.equal(exports(session), ["e%d.tar" % n for n in range(2, 2 + len(goes_on))],
            "each request of this site wrote its export")


def main():
    w.setup(sys.argv)
    w.reset()
    w.make_tree({w.AUDIO + "/song.g711": "song", w.DATA_TREE + "/playlist0.txt": "song.g711\n"})
    markup_is_escaped(w.create_session())
    other_sites_are_refused(w.create_session())
    childrens_texts_stay_out(w.create_session())
    w.finish()


if __name__ == "__main__":
    main()
