#!/usr/bin/env python3
"""SonveyZekSupport end to end under lighttpd (dist/lighttpd-sonvey.conf) over HTTPS with a
self-signed certificate, driven by curl: a GET query string per request and a POST body of several
requests, HTTP authentication, plain HTTP refused, an export downloaded and brought in again as the
operator's guide says, the password recipe, three imports at once and a client that goes away
during an import."""
import collections
import io
import os
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
import time

import webtest as w

CGI = "/qx/bin/SonveyZekSupport"
URL_PATH = "/QovAmp/cgi-bin/SonveyZekSupport"
PASSWORD_FILE = "/etc/qx/sonvey.htpasswd"
USER = "operator:good password"
FRAGMENT = "dist/lighttpd-sonvey.conf"
SESSIONS_URL = "/QovAmp/sessions"
# The server's two ports: HTTPS, and plain HTTP (which the fragment refuses).
Ports = collections.namedtuple("Ports", "https http")
CERTIFICATE = None
# Added after the fragment: the CGI program is ended after 2 s without output.
SHORT_TIMEOUT = '$HTTP["url"] =~ "^/QovAmp/" {\n    cgi.limits = ( "read-timeout" => 2 )\n}\n'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(workdir):
    """A self-signed certificate for 127.0.0.1, as the operator's guide makes one for a test."""
    global CERTIFICATE
    key, CERTIFICATE = workdir + "/server.key", workdir + "/server.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", CERTIFICATE],
                   check=True, capture_output=True)
    return key


def start_lighttpd(workdir, source_dir, extra=""):
    ports = Ports(free_port(), free_port())
    os.makedirs(workdir + "/www")
    key = make_certificate(workdir)
    conf = workdir + "/lighttpd.conf"
    with open(conf, "w") as f:
        f.write('server.document-root = "%s/www"\n' % workdir)
        f.write('server.bind = "127.0.0.1"\nserver.port = %d\n' % ports.http)
        f.write('server.errorlog = "%s/error.log"\n' % workdir)
        f.write('server.modules = ( "mod_alias", "mod_openssl" )\n')
        f.write('$SERVER["socket"] == "127.0.0.1:%d" {\n    ssl.engine = "enable"\n'
                '    ssl.pemfile = "%s"\n    ssl.privkey = "%s"\n}\n' % (ports.https, CERTIFICATE, key))
        f.write('include "%s/%s"\n' % (source_dir, FRAGMENT))
        f.write(extra)
    server = subprocess.Popen(["lighttpd", "-D", "-f", conf])
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            for port in ports:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, ports
        except OSError:
            if server.poll() is not None:
                break
            time.sleep(0.1)
    server.kill()
    sys.exit("lighttpd did not start")


def fresh(tree, with_user=True):
    """Empties the private trees, installs the program and the password file, makes tree."""
    w.reset()
    shutil.copy(w.PROGRAM, CGI)
    os.chmod(CGI, 0o755)
    if with_user:
        add_user(USER)
    w.make_tree(tree)


def add_user(credentials):
    """Adds a user as docs/operator/web.md says, with openssl's Apache MD5 hash."""
    user, _, password = credentials.partition(":")
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password.encode(),
                            capture_output=True, check=True).stdout.decode().strip()
    with open(PASSWORD_FILE, "a") as f:
        f.write("%s:%s\n" % (user, hashed))
    os.chmod(PASSWORD_FILE, 0o640)


def stop_lighttpd(server, workdir):
    server.terminate()
    try:
        server.wait(timeout=20)
    except subprocess.TimeoutExpired:
        server.kill()
    if w.failures and os.path.exists(workdir + "/error.log"):
        with open(workdir + "/error.log") as f:
            print("lighttpd error log:\n" + f.read())


def curl(port, query=None, body=None, user=USER, max_time=60, plain=False, path=URL_PATH):
    """Returns (HTTP status, content type, body); over HTTPS unless plain."""
    url = ("http://127.0.0.1:%d%s" % (port.http, path) if plain else
           "https://127.0.0.1:%d%s" % (port.https, path))
    # HTTP/1.1: over HTTP/2 lighttpd resets a POST that it refuses before reading the body, and
    # curl then reports a stream error instead of the status.
    command = ["curl", "-sS", "--http1.1", "--cacert", CERTIFICATE, "--max-time", str(max_time),
               "-o", "-", "-w", "\n%{http_code} %{content_type}"]
    if user is not None:
        command += ["--user", user]
    if body is not None:
        command += ["--data-binary", "@-"]
    elif query is not None:
        url += "?" + query
    done = subprocess.run(command + [url], input=(body or "").encode("latin-1"),
                          capture_output=True, timeout=90)
    text = done.stdout.decode("latin-1")
    if done.returncode != 0:
        print("curl %s: %s" % (url, done.stderr.decode("latin-1").strip()))
    text, _, trailer = text.rpartition("\n")
    code, _, ctype = trailer.partition(" ")
    return int(code or 0), ctype, text


def response_of(header_text):
    """What the client sees of a program output: lighttpd takes the header lines."""
    return header_text.split("\r\n\r\n", 1)[1]


def main():
    w.setup(sys.argv)
    source_dir = sys.argv[2]
    fresh({w.AUDIO + "/song.g711": "song", w.DATA_TREE + "/playlist0.txt": "song.g711\n"},
          with_user=False)
    workdir = w.scratch_dir()
    server, port = start_lighttpd(workdir, source_dir)
    try:
        without_a_password_file(port)
        add_user(USER)
        without_credentials(port)
        run_requests(port)
        plain_http_is_refused(port)
        download_and_bring_in(port)
        password_recipe(port, source_dir)
        three_imports_at_once(port)
    finally:
        stop_lighttpd(server, workdir)
    workdir = w.scratch_dir()
    server, port = start_lighttpd(workdir, source_dir, SHORT_TIMEOUT)
    try:
        timeout_during_the_stop_script(port)
    finally:
        stop_lighttpd(server, workdir)
    w.finish()


def without_a_password_file(port):
    """Nothing is installed in the password file's place: until the operator adds a user, every
    request is refused before the program runs."""
    before = w.snapshot()
    code, _, text = curl(port, query="createdir=1", user="operator:anything")
    w.check(code in (401, 403, 500) and "::" not in text, "no password file: refused (%d)" % code)
    w.equal(w.snapshot(), before, "no password file: the program did not run")


def without_credentials(port):
    before = w.snapshot()
    for what, user in (("no credentials", None), ("a wrong password", "operator:wrong"),
                       ("an unknown user", "intruder:good password")):
        code, _, text = curl(port, query="createdir=1", user=user)
        w.equal(code, 401, "%s: 401" % what)
        w.check("::" not in text, "%s: no program output: %r" % (what, text))
        code, _, _ = curl(port, body="createdir=1", user=user)
        w.equal(code, 401, "%s: a POST is refused as well" % what)
    w.equal(w.snapshot(), before, "requests without valid credentials do not run the program")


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


def open_session(port):
    """createdir=1 over HTTPS: the session's name and its folder."""
    code, _, text = curl(port, query="createdir=1")
    session = text.split("::")[1].rsplit("/", 1)[-1] if "::" in text else "none"
    return session, "%s/%s" % (w.SANDBOX, session)


def plain_http_is_refused(port):
    """Over plain HTTP the program and the archives answer 403, with or without a login: no
    password is asked for in clear, and nothing runs."""
    session, path = open_session(port)
    with open(path + "/kept.tar", "wb") as f:
        f.write(b"archive")
    before = w.snapshot()
    requests = (("createdir", {"query": "createdir=1"}),
                ("an export", {"query": "cmd=%s,%s/p.tar,export,Sonvey" % (session, path)}),
                ("a POST", {"body": "cmd=%s*-var-qx-cplcfg-%s-p.tar*export*Sonvey" % (session, session)}),
                ("a download", {"path": "%s/%s/kept.tar" % (SESSIONS_URL, session)}))
    for what, request in requests:
        for user in (USER, None):
            code, _, text = curl(port, plain=True, user=user, **request)
            w.check(code == 403 and "archive" not in text and "::" not in text,
                    "plain HTTP, %s, %s: 403 (%d %r)" % (what, "logged in" if user else "no login",
                                                         code, text[-200:]))
    w.equal(w.snapshot(), before, "nothing ran over plain HTTP")


def download_and_bring_in(port):
    """An export is taken out over HTTPS with the login and brought into another session, from
    which it is imported, as the operator's guide says; only files directly in a session folder
    are served."""
    fresh({w.AUDIO + "/song.g711": "the exported song"})
    session, path = open_session(port)
    curl(port, query="cmd=%s,%s/music.tar,export,Sonvey" % (session, path))
    archive_url = "%s/%s/music.tar" % (SESSIONS_URL, session)
    code, ctype, data = curl(port, path=archive_url)
    with open(path + "/music.tar", "rb") as f:
        exported = f.read()
    w.equal((code, ctype), (200, "application/octet-stream"), "the export is downloaded")
    w.check(data.encode("latin-1") == exported, "the download is the archive, byte for byte")
    for what, user in (("no login", None), ("a wrong password", "operator:wrong")):
        code, _, data = curl(port, path=archive_url, user=user)
        w.check(code == 401 and data.encode("latin-1") != exported, "a download with %s: 401" % what)

    # Nothing but a file directly in a session folder.
    os.symlink(PASSWORD_FILE, path + "/secret.tar")
    shutil.copy(path + "/music.tar", path + "/.music.tar.Ab12Cd")
    os.makedirs(path + "/deeper")
    shutil.copy(path + "/music.tar", path + "/deeper/music.tar")
    for what, url in (("a link", "%s/%s/secret.tar" % (SESSIONS_URL, session)),
                      ("an export on its way", "%s/%s/.music.tar.Ab12Cd" % (SESSIONS_URL, session)),
                      ("a deeper level", "%s/%s/deeper/music.tar" % (SESSIONS_URL, session)),
                      ("a session folder", "%s/%s/" % (SESSIONS_URL, session)),
                      ("the sandbox", SESSIONS_URL + "/")):
        code, _, data = curl(port, path=url)
        w.check(code in (403, 404) and "music.tar" not in data and "$apr1$" not in data,
                "%s is not served (%d %r)" % (what, code, data[:200]))

    # Brought in: a root shell on the controller puts the archive into a session folder.
    os.unlink(w.AUDIO + "/song.g711")
    other, other_path = open_session(port)
    with open(other_path + "/restore.tar", "wb") as f:
        f.write(exported)
    code, _, text = curl(port, query="cmd=%s,%s/restore.tar,import,Sonvey" % (other, other_path))
    w.check(code == 200 and "Started Successfully" in text, "the archive brought in is imported: %r"
            % text[-300:])
    with open(w.AUDIO + "/song.g711") as f:
        w.equal(f.read(), "the exported song", "the import restored the downloaded export")


def fragment_commands(source_dir, word):
    """The commands of the fragment's comments that hold word, without the comment mark."""
    with open(os.path.join(source_dir, FRAGMENT)) as f:
        return [line[1:].strip() for line in f if line.startswith("#     ") and word in line]


def password_recipe(port, source_dir):
    """The fragment's recipe appends nothing when openssl fails (no terminal to ask on), and its
    mending command removes the line an older recipe left, after which the user logs in."""
    recipe = fragment_commands(source_dir, "openssl passwd")
    mend = fragment_commands(source_dir, "sed -i")
    w.equal((len(recipe), len(mend)), (1, 1), "the fragment gives the recipe and the mending")
    if len(recipe) != 1 or len(mend) != 1:
        return
    with open(PASSWORD_FILE) as f:
        good = f.read()
    # No terminal: openssl cannot ask for the password and fails.
    done = subprocess.run(["bash", "-c", recipe[0]], stdin=subprocess.DEVNULL,
                          capture_output=True, start_new_session=True)
    with open(PASSWORD_FILE) as f:
        w.equal((done.returncode != 0, f.read()), (True, good), "a failed recipe appends nothing")

    with open(PASSWORD_FILE, "w") as f:
        f.write("operator:\n" + good)
    code, _, _ = curl(port, query="createdir=1")
    w.equal(code, 401, "a line without a hash refuses its user, even with a good line after it")
    subprocess.run(["bash", "-c", mend[0]], check=True)
    with open(PASSWORD_FILE) as f:
        w.equal(f.read(), good, "the mending removes only the broken line")
    code, _, _ = curl(port, query="createdir=1")
    w.equal(code, 200, "the user logs in again after the mending")


def link(name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    return info, None


def regular(name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    return info, io.BytesIO(data)


def slow_stop_script(seconds=1):
    with open(w.PRE_SCRIPT) as f:
        script = f.read()
    with open(w.PRE_SCRIPT, "w") as f:
        f.write(script.replace("#!/bin/sh\n", "#!/bin/sh\nsleep %d\n" % seconds))


def three_imports_at_once(port):
    """Three archives of one session, each harmless alone, imported at once: the first plants a
    link up to the data tree, the second one up from there, the third (slowed by a large first
    member) writes through both. Nothing may land outside the data tree."""
    fresh({w.AUDIO + "/song.g711": "song"})
    code, _, text = curl(port, query="createdir=1")
    session = text.split("::")[1].rsplit("/", 1)[-1] if "::" in text else "none"
    path = "%s/%s" % (w.SANDBOX, session)
    deep = "var/qx/QovAmp/a/b/c/d"
    archives = {
        "a.tar": [link(deep + "/up", "../../../..")],
        "b.tar": [link(deep + "/e", "up/..")],
        "c.tar": [regular("var/qx/QovAmp/filler", b"f" * (40 << 20)),
                  regular(deep + "/e/cplcfg/PWNED", b"planted")],
    }
    for name, members in archives.items():
        with tarfile.open("%s/%s" % (path, name), "w", format=tarfile.GNU_FORMAT) as t:
            for info, payload in members:
                t.addfile(info, payload)
    # A slow stop script lets all three checks run before any extraction, as a busy machine would.
    slow_stop_script()
    outside = w.snapshot(skip=(w.DATA_TREE, path, w.CALLS_LOG))
    answers = {}

    def send(name):
        answers[name] = curl(port, query="cmd=%s,%s/%s,import,Sonvey" % (session, path, name),
                             max_time=120)

    threads = [threading.Thread(target=send, args=(name,)) for name in archives]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    w.check(not os.path.exists(w.SANDBOX + "/PWNED"), "nothing is written through the links")
    w.equal(w.snapshot(skip=(w.DATA_TREE, path, w.CALLS_LOG)), outside,
            "nothing outside the data tree changed")
    for name, (code, _, text) in sorted(answers.items()):
        w.check(code == 200 and ("Started Successfully" in text) != ("Zeksupport Error" in text),
                "%s: either imported or refused: %r" % (name, text[-300:]))
    calls = [c.split()[0] for c in w.calls()]
    w.equal(calls, ["pre", "post"] * (len(calls) // 2), "each stop is followed by its start")


def timeout_during_the_stop_script(port):
    """lighttpd's read time-out (2 s here) ends the CGI program while the stop script runs: the
    import still completes and starts the application again."""
    fresh({w.AUDIO + "/song.g711": "song"})
    code, _, text = curl(port, query="createdir=1")
    session = text.split("::")[1].rsplit("/", 1)[-1] if "::" in text else "none"
    path = "%s/%s" % (w.SANDBOX, session)
    curl(port, query="cmd=%s,%s/x.tar,export,Sonvey" % (session, path))
    os.unlink(w.AUDIO + "/song.g711")
    slow_stop_script(4)
    code, _, _ = curl(port, query="cmd=%s,%s/x.tar,import,Sonvey" % (session, path))
    w.equal(code, 504, "lighttpd's time-out ended the request")
    deadline = time.monotonic() + 30
    while len(w.calls()) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    w.equal([c.split()[0] for c in w.calls()], ["pre", "post"], "the application is started again")
    w.check(os.path.exists(w.AUDIO + "/song.g711"), "the import completed")


if __name__ == "__main__":
    main()
