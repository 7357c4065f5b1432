#!/usr/bin/env python3
"""SonveyZekSupport end to end under lighttpd (dist/lighttpd-sonvey.conf), driven by curl: a GET
query string per request and a POST body of several requests."""
import os
import shutil
import socket
import subprocess
import sys
import time

import webtest as w

CGI = "/qx/bin/SonveyZekSupport"
URL_PATH = "/QovAmp/cgi-bin/SonveyZekSupport"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_lighttpd(workdir, source_dir):
    port = free_port()
    os.makedirs(workdir + "/www")
    conf = workdir + "/lighttpd.conf"
    with open(conf, "w") as f:
        f.write('server.document-root = "%s/www"\n' % workdir)
        f.write('server.bind = "127.0.0.1"\nserver.port = %d\n' % port)
        f.write('server.errorlog = "%s/error.log"\n' % workdir)
        f.write('server.modules = ( "mod_alias" )\n')
        f.write('include "%s/dist/lighttpd-sonvey.conf"\n' % source_dir)
    server = subprocess.Popen(["lighttpd", "-D", "-f", conf])
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            if server.poll() is not None:
                break
            time.sleep(0.1)
    server.kill()
    sys.exit("lighttpd did not start")


def curl(port, query=None, body=None):
    """Returns (HTTP status, content type, body)."""
    url = "http://127.0.0.1:%d%s" % (port, URL_PATH)
    command = ["curl", "-sS", "--max-time", "60", "-o", "-", "-w", "\n%{http_code} %{content_type}"]
    if body is not None:
        command += ["--data-binary", "@-"]
    else:
        url += "?" + query
    done = subprocess.run(command + [url], input=(body or "").encode("latin-1"),
                          capture_output=True, timeout=90)
    text = done.stdout.decode("latin-1")
    text, _, trailer = text.rpartition("\n")
    code, _, ctype = trailer.partition(" ")
    return int(code), ctype, text


def response_of(header_text):
    """What the client sees of a program output: lighttpd takes the header lines."""
    return header_text.split("\r\n\r\n", 1)[1]


def main():
    w.setup(sys.argv)
    source_dir = sys.argv[2]
    w.reset()
    w.make_tree({w.AUDIO + "/song.g711": "song", w.DATA_TREE + "/playlist0.txt": "song.g711\n"})
    shutil.copy(w.PROGRAM, CGI)
    os.chmod(CGI, 0o755)
    workdir = w.scratch_dir()
    server, port = start_lighttpd(workdir, source_dir)
    try:
        run_requests(port)
    finally:
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        if w.failures and os.path.exists(workdir + "/error.log"):
            with open(workdir + "/error.log") as f:
                print("lighttpd error log:\n" + f.read())
    w.finish()


def run_requests(port):
    code, ctype, text = curl(port, query="createdir=1")
    w.equal((code, ctype), (200, "text/html"), "createdir answers HTML")
    session = text.split("::")[1].rsplit("/", 1)[-1] if "::" in text else "none"
    w.check(os.path.isdir("%s/%s" % (w.SANDBOX, session)), "createdir made %s: %r" % (session, text))
    path = "%s/%s" % (w.SANDBOX, session)

    # GET: an export, one request per query string.
    query = "cmd=%s,%s/a.tar,export,Sonvey" % (session, path)
    code, _, text = curl(port, query=query)
    w.equal((code, text), (200, response_of(w.HEADER) + w.echo(query) +
                           '<p>Import/Export filename: "%s/a.tar" <p> \n' % path +
                           "\n Export  File name is %s/a.tar \n\n" % path +
                           "<p> The %s/a.tar file  is created " % path + " <p> done"), "GET export")
    w.check(not os.path.exists("/qx/bin/test"), "the scratch file is removed")

    # GET: an import of a missing archive ends with status 3 and stops nothing.
    query = "cmd=%s,%s/none.tar,import,Sonvey" % (session, path)
    code, _, text = curl(port, query=query)
    w.check(text.endswith(" <p> ParseCommand() returned an Error -  3 \n <p> done"), "GET import 3: %r" % text)
    w.equal(w.calls(), [], "nothing stopped")

    # POST: an export, an import of it and a listing in one body.
    os.unlink(w.AUDIO + "/song.g711")
    w.make_tree({w.AUDIO + "/other.g711": "replaced by the import"})
    raw = ("cmd=%s*-var-qx-cplcfg-%s-b.tar*export*Sonvey+cmd+%s*-var-qx-cplcfg-%s-a.tar*import*Sonvey"
           "+listdir+%s" % (session, session, session, session, session))
    decoded = ("cmd=%s,%s/b.tar,export,Sonvey;cmd=%s,%s/a.tar,import,Sonvey;listdir=%s"
               % (session, path, session, path, session))
    requests = decoded.split(";")
    code, ctype, text = curl(port, body=raw)
    w.check(text.startswith(response_of(w.POST_HEADER) + " <p> length = %d" % len(raw) +
                            ' <p> string = "%s" <p> string = "%s"' % (raw, decoded)),
            "POST echoes the body before and after decoding: %r" % text[:400])
    export_part = (w.echo(requests[0]) + '<p>Import/Export filename: "%s/b.tar" <p> \n' % path +
                   "\n Export  File name is %s/b.tar \n\n<p> The %s/b.tar file  is created " % (path, path))
    import_part = (w.echo(requests[1]) + '<p>Import/Export filename: "%s/a.tar" <p> \n' % path +
                   "\n import File name is %s/a.tar \n\n" % path +
                   "\n\n <p> The Application Stopped <p> \nRemoved Older Configuration files \n " +
                   "\n <p>The file  Unzipped is %s/a.tar  <p>\n" % path +
                   " \n\n The   Applicaton  was Started Successfully <p> ")
    listing_start = (w.echo(requests[2]) +
                     ' <p> Directory listing for directory "%s". <p> ::' % path)
    w.check(export_part + import_part + listing_start in text, "POST runs the three requests in order: %r" % text)
    w.check(text.endswith("::\n <p> done"), "the listing ends the run")
    listed = text.rsplit("::", 2)[1].split(",") if text.count("::") >= 2 else []
    w.equal(sorted(listed), [path + "/a.tar", path + "/b.tar"], "both archives listed")
    w.equal(code, 200, "POST answered")
    w.equal(w.tree_files(w.AUDIO), {"song.g711"}, "the import restored the exported tree")
    w.equal(w.calls(), ["pre other.g711", "post song.g711"], "restore scripts around the import")

    # POST: a body that is too large is refused unread.
    code, _, text = curl(port, body="x" * 65536)
    w.equal(text, response_of(w.POST_HEADER) + " <p> length = 65536 <p> bad post", "large body refused")

    # GET: eleven words are refused.
    query = "cmd=" + ",".join(["w%d" % i for i in range(11)])
    code, _, text = curl(port, query=query)
    w.equal(text, response_of(w.HEADER) + w.echo(query) +
            " <p> Zeksupport Error : Too many arguments. Must have 10 or less arguments", "eleven words")

    code, _, text = curl(port, query="cleanup=" + session)
    w.equal(text, response_of(w.HEADER) + w.echo("cleanup=" + session), "cleanup")
    w.check(not os.path.exists(path), "session deleted")


if __name__ == "__main__":
    main()
