#!/usr/bin/env python3
"""Whole-program tests of Tessik with Debian's snmpd as AgentX master, inside the namespace sandbox.

    tessik_test.py TESSIK PLAIN_SUBAGENT SCENARIO

PLAIN_SUBAGENT is a plain net-snmp subagent (plain_subagent.cpp) for the scenario that runs one
beside Tessik. The fixture (tessiktest.py) starts snmpd and Tessik.
"""
import os
import pwd
import signal
import socket
import stat
import subprocess
import sys
import time

import qxtest
from qxtest import check, fail, wait_for
from tessiktest import (
    AS_SNMP_USER, BASE, COLUMNS, DEFAULT_SOCKET, DENIED, DISCONNECTED, KIT_SOCKET,
    LIBRARY_DISCONNECTED, NO_INSTANCE, NO_OBJECT, PLAIN_OID, READ_ONLY_TEXT, RECONNECT_TO_REGISTER,
    REFUSED, REFUSED_PATH, SOCKET_FOLDER, WAIT, get_each_column, handles, run_scenarios)


def scenario_queries(env):
    env.start_snmpd()
    # Nothing of the subtree is there before the subagent.
    check(NO_OBJECT in env.snmp("snmpget", COLUMNS["instanceUsed"]).stdout,
          "before Tessik the column is unknown to snmpd")
    env.start_tessik("-apwarn", "-aptrace")
    env.wait_registered()
    get_each_column(env)
    # Instances of another length, and a GET of several columns at once.
    odd = [BASE + ".1.1.3", BASE + ".1.1.4.9", BASE + ".3.1.4.1.2.8.9.10", BASE + ".2.1.4.4"]
    out = env.snmp("snmpget", *odd).stdout
    check(out.count(NO_INSTANCE) == 4, "GET with instances of the wrong length gives no such instance")
    check(NO_OBJECT in env.snmp("snmpget", BASE + ".9.1.1.0").stdout,
          "an unregistered OID in the subtree stays unknown")

    prefix = "." + BASE + "."
    for start in [BASE] + list(COLUMNS.values()):
        out = env.snmp("snmpgetnext", start).stdout.strip()
        check(out != "" and not out.startswith(prefix),
              "GETNEXT from %s yields nothing from Tessik (%s)" % (start, out))
    for tool in ("snmpwalk", "snmpbulkwalk"):
        out = env.snmp(tool, BASE).stdout
        lines = [line for line in out.splitlines() if line.startswith(prefix)]
        check(lines == [], "%s of the subtree finds no instance (%s)" % (tool, out.strip()))

    result = env.snmp("snmpset", COLUMNS["instanceUsed"], "i", "5")
    check(result.returncode != 0 and "noAccess" in result.stdout + result.stderr,
          "snmpset with the read-only community is refused")
    check(READ_ONLY_TEXT not in env.tessik_text(), "that set did not reach Tessik")

    for name, value in (("instanceNotUsed", ("i", "1")), ("maxInstInstance", ("o", "1.3.6.1"))):
        result = env.snmp("snmpset", COLUMNS[name], *value, community="private")
        text = result.stdout + result.stderr
        check(result.returncode != 0 and "genError" in text,
              "snmpset of %s reaching Tessik is refused with genErr (%s)" % (name, text.strip()))
    check(env.tessik_text().count(READ_ONLY_TEXT + "\n") == 2,
          "Tessik's read-only test logged each refused set")
    get_each_column(env)

    check(env.sub.poll() is None, "Tessik is still running")
    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM while connected ends Tessik with 0 (got %s)" % status)
    wait_for(lambda: NO_OBJECT in env.snmp("snmpget", COLUMNS["instanceUsed"]).stdout, WAIT,
             "snmpd to drop Tessik's registrations")


def scenario_reconnect(env):
    env.start_tessik("-retry", "1", "-apwarn", "-aptrace", "-apemanate")
    # No master agent yet: the subagent keeps trying.
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline and env.sub.poll() is None:
        time.sleep(0.1)
    check(env.sub.poll() is None, "Tessik keeps running without a master agent")

    env.start_snmpd()
    env.wait_registered()
    check("connected to master agent at " + env.socket_path in env.tessik_text(),
          "Tessik reached the master agent through " + env.socket_path)
    get_each_column(env)

    env.stop_snmpd()
    wait_for(lambda: "Tessik: disconnected from master agent\n" in env.tessik_text(), WAIT,
             "Tessik to log the lost connection")
    check(env.sub.poll() is None, "Tessik keeps running after losing the master agent")
    env.start_snmpd()
    env.wait_registered()
    check(env.tessik_text().count("connected to master agent at ") == 2,
          "Tessik connected again to the restarted snmpd")
    get_each_column(env)

    status = env.stop_tessik(signal.SIGINT)
    check(status == 0, "SIGINT ends Tessik with 0 (got %s)" % status)
    check(env.tessik_text().endswith("Tessik: SIGTERM or SIGINT, exiting\n"),
          "with -apemanate Tessik says why it ends")


def usage_text():
    path = os.path.join(os.environ["QX_SOURCE_DIR"], "tests", "snmp", "golden", "usage.txt")
    with open(path) as f:
        return f.read()


def run_once(env, *args):
    return subprocess.run([env.tessik] + list(args), capture_output=True, text=True,
                          env=env.tessik_env, timeout=60)


def scenario_command_line(env):
    usage = usage_text()
    for args in (["-help"], ["-h"], ["-hx", "-apall"], ["-retry"], ["-apwarn", "-retry", "-5"]):
        result = run_once(env, *args)
        check(result.returncode == 1, "%s ends with 1 (got %d)" % (" ".join(args), result.returncode))
        check(result.stderr == usage, "%s prints the usage text on standard error" % " ".join(args))
        check(result.stdout == "", "%s prints nothing on standard output" % " ".join(args))

    # A bad retry value and unknown words are reported; the subagent goes on without a master.
    env.start_tessik("-retry", "0", "-bogus", "-ipaddr")
    expected = ("Bad argument to -retry (must be positive integer).\n"
                "Continuing with default value of 10\n"
                "unrecognized option: -bogus\n"
                "-ipaddr not supported: not a Remotely Coupled Subagent.\n"
                "unrecognized option: -ipaddr\n")
    wait_for(lambda: env.tessik_text() == expected, WAIT, "Tessik's option messages")
    check(env.sub.poll() is None, "Tessik runs on after reporting the words")
    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM without a master agent ends Tessik with 0 (got %s)" % status)
    check(env.tessik_text() == expected, "nothing else was logged by default")


def scenario_dist_config(env):
    """The shipped snmpd fragment, with the test port appended to the kit's socket, Tessik as the
    unprivileged user the unit names, and beside it a plain net-snmp subagent that knows only
    net-snmp's default socket."""
    fragment = os.path.join(os.environ["QX_SOURCE_DIR"], "dist", "snmpd-tessik.conf")
    lines = []
    sockets = []
    with open(fragment) as f:
        for line in f:
            if line.startswith("agentXSocket "):
                sockets = line.split()[1].split(",")
                line = "agentXSocket %s\n" % ",".join(
                    env.socket_path if s == KIT_SOCKET else s for s in sockets)
            lines.append(line)
    check(KIT_SOCKET in sockets, "the fragment names the kit's socket (%s)" % sockets)
    check(DEFAULT_SOCKET in sockets, "the fragment keeps net-snmp's default socket (%s)" % sockets)
    env.start_snmpd(master_lines=lines)
    env.let_snmp_user_in()
    env.start_tessik("-apwarn", prefix=AS_SNMP_USER)
    env.wait_registered()
    get_each_column(env)

    env.others.append(qxtest.Process([env.plain_subagent], "plain_subagent", env=env.env,
                                     folder=env.work, merge_output=True))
    plain_answer = "." + PLAIN_OID + " = INTEGER: 42"
    wait_for(lambda: env.snmp("snmpget", PLAIN_OID).stdout.strip() == plain_answer, WAIT,
             "the plain subagent's object to answer")
    check(os.path.exists(DEFAULT_SOCKET),
          "the plain subagent registered through snmpd's " + DEFAULT_SOCKET)
    get_each_column(env)
    check(env.sub.poll() is None, "Tessik is still running")

    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM ends the unprivileged Tessik with 0 (got %s)" % status)
    check(env.tessik_text() == "", "nothing was logged (%s)" % env.tessik_text().strip())


def sets_reach(env, run):
    """True when a set of one of the columns reaches run: its read-only test logs the refusal
    before snmpd answers."""
    before = run.text().count(READ_ONLY_TEXT)
    env.snmp("snmpset", COLUMNS["instanceUsed"], "i", "5", community="private")
    return run.text().count(READ_ONLY_TEXT) > before


def scenario_second_instance(env):
    """A second Tessik, as an operator may start by hand, finds the columns taken by the first
    and its registrations refused. It keeps trying at its retry interval, says so once, does not
    take its own reconnections for losses of the master, and serves the columns once the first
    one has ended."""
    env.start_snmpd()
    env.start_tessik("-retry", "1")
    env.wait_registered()
    second = env.start_tessik("-retry", "1", "-apwarn", "-aptrace", name="second")
    wait_for(lambda: REFUSED in second.text(), WAIT, "the second Tessik to be refused")
    time.sleep(3.5)  # several retry intervals
    check(second.proc.poll() is None, "the refused Tessik keeps running")
    check(second.text().count(REFUSED) == 1, "the refusal is logged once (%r)" % second.text())
    check("disconnected from master agent" not in second.text() and LIBRARY_DISCONNECTED not in second.text(),
          "its own reconnections are not logged as losses of the master (%r)" % second.text())
    check(second.text().count(RECONNECT_TO_REGISTER) >= 2,
          "its reconnections to register again are logged as such (%r)" % second.text())
    check(sets_reach(env, env.run), "the first Tessik serves the columns")
    check(not sets_reach(env, second), "the second one does not")

    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM ends the first Tessik with 0 (got %s)" % status)
    ended = time.monotonic()
    wait_for(lambda: sets_reach(env, second), WAIT, "the second Tessik to serve the columns")
    print("the second Tessik serves the columns %.1f s after the first ended"
          % (time.monotonic() - ended), flush=True)
    get_each_column(env)
    status = second.stop(signal.SIGTERM)
    check(status == 0, "SIGTERM ends the second Tessik with 0 (got %s)" % status)


def scenario_socket_folder(env):
    """Tessik connects only through a socket folder and a socket that no other user can have
    made or replaced: owned by root or its own user, the folder writable by its owner alone
    (a sticky bit excuses nothing). It says why it refuses once, keeps trying, and connects once
    the shipped tmpfiles.d entry has put the folder right, as it does at boot."""
    tmpfiles = os.path.join(os.environ["QX_SOURCE_DIR"], "dist", "qovamp-moh.tmpfiles")
    nobody = pwd.getpwnam("nobody").pw_uid
    env.start_snmpd()
    folder_owned = "%s is owned by uid %d" % (SOCKET_FOLDER, nobody)
    folder_writable = "%s is writable by group or others" % SOCKET_FOLDER
    cases = (
        ("a folder owned by another user", lambda: os.chown(SOCKET_FOLDER, nobody, nobody),
         folder_owned),
        ("a world-writable folder", lambda: os.chmod(SOCKET_FOLDER, 0o777), folder_writable),
        ("a world-writable folder with the sticky bit", lambda: os.chmod(SOCKET_FOLDER, 0o1777),
         folder_writable),
        ("a group-writable folder", lambda: os.chmod(SOCKET_FOLDER, 0o775), folder_writable),
        ("a socket owned by another user", lambda: os.chown(env.socket_path, nobody, nobody),
         "%s is owned by uid %d" % (env.socket_path, nobody)),
    )
    for number, (what, spoil, reason) in enumerate(cases):
        spoil()
        run = env.start_tessik("-retry", "1", name="case%d" % number)
        wait_for(lambda: reason in run.text() or env.registered(), WAIT,
                 "Tessik to refuse " + what + " or to register")
        time.sleep(2.5)  # more attempts at the retry interval
        check(run.proc.poll() is None, "Tessik keeps running beside " + what)
        check(NO_OBJECT in env.snmp("snmpget", COLUMNS["instanceUsed"]).stdout,
              "Tessik did not register through " + what)
        check(run.text().count(REFUSED_PATH) == 1,
              "the refusal is logged once (%r)" % run.text())
        if "socket owned" in what:
            os.chown(env.socket_path, 0, 0)
        else:
            # Only the socket folder's entry: the others name the user qovamp, which a test
            # machine need not have.
            subprocess.run(["systemd-tmpfiles", "--create", "--prefix=" + SOCKET_FOLDER, tmpfiles],
                           check=True)
            info = os.lstat(SOCKET_FOLDER)
            check(info.st_uid == 0 and stat.S_IMODE(info.st_mode) == 0o755,
                  "the tmpfiles.d entry makes the folder root's, mode 0755 (%o)" % info.st_mode)
        env.wait_registered()
        get_each_column(env)
        status = run.stop(signal.SIGTERM)
        check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)
        wait_for(lambda: NO_OBJECT in env.snmp("snmpget", COLUMNS["instanceUsed"]).stdout, WAIT,
                 "snmpd to drop Tessik's registrations")


def scenario_socket_permission(env):
    """A socket that does not let Tessik's user in (agentXPerms 0700 of a root snmpd): Tessik says
    why once, not as an absent master agent, keeps trying, and registers once the socket lets it
    in."""
    env.start_snmpd(master_lines=["master agentx\n", "agentXSocket %s\n" % env.socket_path,
                                  "agentXPerms 0700 0755\n"])
    env.let_snmp_user_in()
    run = env.start_tessik("-retry", "1", prefix=AS_SNMP_USER)
    wait_for(lambda: DENIED in run.text(), WAIT, "Tessik to say why it cannot connect")
    time.sleep(2.5)  # more attempts at the retry interval
    check(run.proc.poll() is None, "Tessik keeps running")
    expected = "%s%s: Permission denied (the socket must let uid %d write to it: agentXPerms)\n" % (
        DENIED, env.socket_path, pwd.getpwnam("Debian-snmp").pw_uid)
    check(run.text().startswith(expected) and run.text().count(DENIED) == 1,
          "the refusal is logged once, as such (%r)" % run.text())
    os.chmod(env.socket_path, 0o777)
    env.wait_registered()
    get_each_column(env)
    status = run.stop(signal.SIGTERM)
    check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)


def scenario_trace_file_link(env):
    """The trace log's folder is writable by a whole group: a link put at Tessik.log is not
    followed, neither by the messages nor by the stop signal's; they go to standard error, with
    one line saying why, and the file the link names stays as it was."""
    victim = "/etc/qx/victim"
    qxtest.write_file(victim, "untouched\n")
    os.makedirs("/var/log/qx", exist_ok=True)
    log = "/var/log/qx/Tessik.log"
    if os.path.lexists(log):
        os.unlink(log)
    os.symlink(victim, log)
    env.start_snmpd()
    env.start_tessik("-log_tracefile", "-apwarn", "-aptrace", "-apemanate")
    env.wait_registered()
    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)
    check(qxtest.read_text(victim) == "untouched\n", "the linked file was written: %r" % qxtest.read_text(victim))
    check(os.path.islink(log), "the link was replaced")
    text = env.tessik_text()
    check(text.startswith("Tessik: cannot open the log file %s (it is a symbolic link, which is not followed): "
                          "messages go to standard error\n" % log), "why, once: %r" % text[:300])
    check(text.count("cannot open the log file") == 1, "said once (%r)" % text)
    check("connected to master agent at " in text, "the messages went to standard error (%r)" % text)
    check(text.endswith("Tessik: SIGTERM or SIGINT, exiting\n"), "the stop signal's message too (%r)" % text[-200:])


def scenario_stop_with_stderr_full(env):
    """With -apemanate the stop signal's message goes to standard error; when that is a full pipe
    nobody reads, SIGTERM still ends Tessik at once with 0, the message left unwritten."""
    err = qxtest.UnreadPipe()
    tessik = subprocess.Popen([env.tessik, "-apemanate"], stdout=subprocess.DEVNULL, stderr=err.write_end,
                              env=env.tessik_env)
    try:
        wait_for(lambda: handles(tessik.pid, signal.SIGTERM), WAIT, "Tessik to handle SIGTERM")
        filled = err.fill()
        tessik.send_signal(signal.SIGTERM)
        try:
            status = tessik.wait(5)
        except subprocess.TimeoutExpired:
            fail("Tessik still running 5 s after SIGTERM, its standard error full")
        err.program_ended()
        check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)
        check(err.take() == b"." * filled, "written into the full pipe: %r" % err.take()[filled:])
    finally:
        tessik.kill()
        tessik.wait()


def scenario_stop_texts(env):
    """With -apemanate Tessik says why it ends: "died from SIGTERM" for a SIGTERM that cuts a
    connection attempt short, "SIGTERM or SIGINT, exiting" for any other stop signal, among them
    a SIGTERM while it waits for the next attempt."""
    env.start_snmpd()
    # The default retry interval keeps the next attempt 10 seconds off.
    env.start_tessik("-apwarn", "-apemanate")
    env.wait_registered()
    env.stop_snmpd()
    wait_for(lambda: DISCONNECTED in env.tessik_text(), WAIT, "Tessik to log the lost connection")
    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM without a master agent ends Tessik with 0 (got %s)" % status)
    check(env.tessik_text() == DISCONNECTED + "Tessik: SIGTERM or SIGINT, exiting\n",
          "SIGTERM between connection attempts is logged as such (%r)" % env.tessik_text())

    # A master that takes the connection but never answers the session's Open holds Tessik in
    # its connection attempt.
    if os.path.lexists(env.socket_path):
        os.unlink(env.socket_path)
    master = FakeMaster(env.socket_path)
    for signo, text in ((signal.SIGTERM, "Tessik: died from SIGTERM\n"),
                        (signal.SIGINT, "Tessik: SIGTERM or SIGINT, exiting\n")):
        run = env.start_tessik("-apemanate", name="attempt%d" % signo)
        with master.accept_open():
            status = run.stop(signo, timeout=5)
        check(status == 0, "signal %d during a connection attempt ends Tessik with 0 (got %s)"
              % (signo, status))
        check(run.text() == text, "signal %d during a connection attempt is logged as %r (%r)"
              % (signo, text, run.text()))


# ---- A scripted AgentX master (RFC 2741), to drop the subagent's connection at chosen moments ----
AGENTX_OPEN, AGENTX_CLOSE, AGENTX_REGISTER, AGENTX_PING, AGENTX_RESPONSE = 1, 2, 3, 13, 18
AGENTX_NOT_OPEN = 257  # the error of a Response to a PDU of a session the master does not know
AGENTX_REASON_BY_MANAGER = 6  # a Close's reason
AGENTX_NON_DEFAULT_CONTEXT, AGENTX_NETWORK_BYTE_ORDER = 0x08, 0x10
# The four columns as the subagent registers them, each with priority 0x20.
REGISTRATIONS = sorted((tuple(int(x) for x in (BASE + column).split(".")), 0x20)
                       for column in (".1.1.3", ".1.1.4", ".2.1.4", ".3.1.4"))


def parse_register(flags, order, body):
    """(subtree OID as a tuple, priority) of a Register PDU's payload."""
    at = 0
    if flags & AGENTX_NON_DEFAULT_CONTEXT:
        at += 4 + (int.from_bytes(body[0:4], order) + 3) // 4 * 4
    priority = body[at + 1]
    count, prefix = body[at + 4], body[at + 5]
    subids = [int.from_bytes(body[at + 8 + 4 * i:at + 12 + 4 * i], order) for i in range(count)]
    oid = ((1, 3, 6, 1, prefix) if prefix else ()) + tuple(subids)
    return oid, priority


class FakeMaster:
    def __init__(self, path):
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(4)
        self.server.settimeout(WAIT)
        self.sessions = 0

    @staticmethod
    def read_exact(conn, count):
        data = b""
        while len(data) < count:
            chunk = conn.recv(count - len(data))
            if not chunk:
                fail("the subagent closed the connection")
            data += chunk
        return data

    def read_pdu(self, conn):
        """Reads one PDU: its header, byte order and payload."""
        header = self.read_exact(conn, 20)
        order = "big" if header[2] & AGENTX_NETWORK_BYTE_ORDER else "little"
        length = int.from_bytes(header[16:20], order)
        if length >= 65536:
            fail("an AgentX payload of %d bytes" % length)
        return header, order, self.read_exact(conn, length)

    @staticmethod
    def header(request, order, pdu_type, session, length):
        """A PDU header of pdu_type in the request's byte order, with its transaction and packet
        IDs, claiming a payload of length bytes."""
        return (bytes([1, pdu_type, request[2] & AGENTX_NETWORK_BYTE_ORDER, 0])
                + session.to_bytes(4, order) + request[8:16] + length.to_bytes(4, order))

    def reply(self, conn, request, order, session, error=0):
        payload = (0).to_bytes(4, order) + error.to_bytes(2, order) + (0).to_bytes(2, order)
        conn.sendall(self.header(request, order, AGENTX_RESPONSE, session, len(payload)) + payload)

    def answer(self, conn):
        """Reads one PDU, answers it with a Response without error; returns its type and, for a
        Register, what it registers."""
        header, order, body = self.read_pdu(conn)
        pdu_type = header[1]
        session = int.from_bytes(header[4:8], order)
        if pdu_type == AGENTX_OPEN:
            self.sessions += 1
            session = self.sessions
        self.reply(conn, header, order, session)
        return pdu_type, parse_register(header[2], order, body) if pdu_type == AGENTX_REGISTER else None

    def open_session(self):
        """Accepts one connection and answers its Open, leaving what follows unanswered."""
        conn, _ = self.server.accept()
        conn.settimeout(WAIT)
        check(self.answer(conn)[0] == AGENTX_OPEN, "the subagent opens an AgentX session")
        return conn

    def answer_not_open(self, conn):
        """Answers every PDU on conn with notOpen until the subagent ends the connection: True
        then, False when it keeps the connection for WAIT seconds."""
        try:
            while True:
                header, order, _ = self.read_pdu(conn)
                self.reply(conn, header, order, int.from_bytes(header[4:8], order), AGENTX_NOT_OPEN)
        except (qxtest.TestFailure, ConnectionError):
            return True  # read_exact, or the reply: the subagent closed the connection
        except socket.timeout:
            return False

    def serve(self, registrations):
        """Accepts one connection and answers its Open and the given number of Registers, which
        must be the four columns."""
        conn, _ = self.server.accept()
        conn.settimeout(WAIT)
        check(self.answer(conn)[0] == AGENTX_OPEN, "the subagent opens an AgentX session")
        seen = []
        while len(seen) < registrations:
            pdu_type, registered = self.answer(conn)
            if pdu_type == AGENTX_REGISTER:
                seen.append(registered)
        check(sorted(seen) == REGISTRATIONS,
              "the subagent registers the four columns with priority 0x20 (%s)" % seen)
        return conn

    def accept_open(self):
        """Accepts one connection and reads the subagent's Open, leaving it unanswered; the Open's
        header is kept in open_header."""
        conn, _ = self.server.accept()
        conn.settimeout(WAIT)
        header = self.read_exact(conn, 20)
        check(header[1] == AGENTX_OPEN, "the subagent opens an AgentX session")
        self.open_header = header
        return conn

    def refuse(self):
        """Accepts one connection and closes it before answering the subagent's Open."""
        conn, _ = self.server.accept()
        conn.close()

    def serve_and_drop(self, registrations):
        """serve(), then closes the connection. Returns the time of the close."""
        self.serve(registrations).close()
        return time.monotonic()


def drops_scenario(env, retry, expect_exit):
    master = FakeMaster(env.socket_path)
    env.start_tessik("-retry", str(retry), "-apwarn")
    first = master.serve_and_drop(4)
    second = master.serve_and_drop(4)
    print("the master dropped the subagent twice, %.2f s apart" % (second - first), flush=True)
    if expect_exit:
        # Without "-retry 1" the next attempt would come only after the default 10 seconds.
        check(second - first < 6.0, "-retry %d sets the interval of the connection attempts" % retry)
        if second - first >= 1.5:
            print("SKIP: the reconnection took too long on this machine to show a quick loss")
            sys.exit(77)
        try:
            status = env.sub.wait(WAIT)
        except subprocess.TimeoutExpired:
            fail("Tessik did not end after the second loss")
        check(status == 1, "a second loss within 2 seconds ends Tessik with 1 (got %s)" % status)
        check("Tessik: master agent dropped the connection twice within 2 seconds, exiting\n"
              in env.tessik_text(), "Tessik says why it ends")
    else:
        # A third connection shows the subagent went on after the second loss.
        with master.serve(4):
            check(env.sub.poll() is None, "losses further apart than 2 seconds do not end Tessik")
            status = env.stop_tessik(signal.SIGTERM)
            check(status == 0, "SIGTERM while connected ends Tessik with 0 (got %s)" % status)
    check(env.tessik_text().count("Tessik: disconnected from master agent\n") == 2,
          "each loss was logged")


def scenario_quick_drops(env):
    drops_scenario(env, 1, True)


def scenario_slow_drops(env):
    drops_scenario(env, 3, False)


def scenario_failed_handshakes(env):
    """A master agent that closes the socket before the session is open has not been joined, so
    losing it is a failed attempt, not a loss of the connection: however often it happens, the
    subagent logs no loss, keeps trying and joins once the master answers."""
    master = FakeMaster(env.socket_path)
    env.start_tessik("-retry", "1", "-apwarn")
    for _ in range(3):
        master.refuse()
    with master.serve(4):
        check(env.sub.poll() is None, "Tessik is still running after three failed handshakes")
        check("disconnected from master agent" not in env.tessik_text(),
              "a failed handshake is not logged as a lost connection")
        status = env.stop_tessik(signal.SIGTERM)
        check(status == 0, "SIGTERM while connected ends Tessik with 0 (got %s)" % status)


def scenario_hung_master(env):
    """A master agent that stops answering keeps the agent library busy in its pings and
    connection attempts, each waiting for an answer for seconds; SIGTERM still ends the subagent
    with 0 at once, not after those waits."""
    master = FakeMaster(env.socket_path)
    env.start_tessik("-retry", "1", "-apemanate")
    with master.serve(4):
        # The master answers nothing more: the next ping, one second on, waits for its answer.
        time.sleep(2.5)
        check(env.sub.poll() is None, "Tessik waits for the silent master")
        # Generous: the library's own waits would take over ten seconds.
        status = env.stop_tessik(signal.SIGTERM, timeout=5)
        check(status == 0, "SIGTERM ends Tessik with 0 while the master is silent (got %s)" % status)
    check(env.tessik_text() in ("Tessik: SIGTERM or SIGINT, exiting\n", "Tessik: died from SIGTERM\n"),
          "with -apemanate Tessik says why it ends (%r)" % env.tessik_text())


# What Tessik logs when the master agent ends or loses the session on its side, or a registration
# goes unanswered; each is followed by a new session.
MASTER_CLOSED = "Tessik: the master agent closed the session (reason %d); opening a new session in "
MASTER_NOT_OPEN = "Tessik: the master agent no longer knows the session (notOpen); opening a new session in "
UNANSWERED = "Tessik: the master agent did not answer a registration; opening a new session in "
TOO_BIG = "Tessik: the master agent sent an AgentX PDU of %d bytes, over the limit of "


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def scenario_huge_pdu(env):
    """A master that answers the Open with a header claiming a payload of nearly 2 GiB and then
    streams it: Tessik ends the connection at the header, without taking the stream in, says why,
    and joins the master once it behaves."""
    claimed = 0x7FFFFF00
    stream_cap = 64 << 20  # what the master offers at most; the old Tessik took all of it
    master = FakeMaster(env.socket_path)
    env.start_tessik("-retry", "1")
    conn = master.accept_open()
    header = master.open_header
    order = "big" if header[2] & AGENTX_NETWORK_BYTE_ORDER else "little"
    sent = 0
    ended = False
    try:
        conn.sendall(master.header(header, order, AGENTX_RESPONSE, 1, claimed))
        chunk = b"\0" * 65536
        while sent < stream_cap:
            conn.sendall(chunk)
            sent += len(chunk)
    except ConnectionError:
        ended = True
    except socket.timeout:
        pass
    conn.close()
    print("the master streamed %d bytes of the claimed payload" % sent, flush=True)
    check(ended, "Tessik ended the connection (%d bytes taken)" % sent)
    # What the socket buffers hold, well under the stream offered.
    check(sent < 8 << 20, "Tessik stopped reading at the header (%d bytes taken)" % sent)
    peak = peak_rss_kib(env.sub.pid)
    check(peak < 48 << 10, "Tessik stayed small (peak %d KiB)" % peak)
    with master.serve(4):
        check((TOO_BIG % claimed) in env.tessik_text(), "Tessik says why (%r)" % env.tessik_text())
        check(env.tessik_text().count(TOO_BIG % claimed) == 1, "once (%r)" % env.tessik_text())
        status = env.stop_tessik(signal.SIGTERM)
        check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)


def scenario_unanswered_registrations(env):
    """A master that answers the Open but none of the Registers: Tessik says so and opens a new
    session, and registers in that one when the master answers."""
    master = FakeMaster(env.socket_path)
    env.start_tessik("-retry", "1")
    silent = master.open_session()
    wait_for(lambda: UNANSWERED in env.tessik_text() or env.sub.poll() is not None, WAIT,
             "Tessik to say its registrations went unanswered")
    with master.serve(4):
        silent.close()
        check(env.tessik_text().count(UNANSWERED) == 1, "said once (%r)" % env.tessik_text())
        check(env.sub.poll() is None, "Tessik is still running")
        status = env.stop_tessik(signal.SIGTERM)
        check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)


def scenario_master_ends_session(env):
    """A master that ends the session on its side, with a Close or by forgetting it (every ping
    answered with notOpen): Tessik says so and opens a new session, the first time after the retry
    interval, later ones backing off."""
    master = FakeMaster(env.socket_path)
    env.start_tessik("-retry", "1", "-apall")
    cases = (("a Close", True, MASTER_CLOSED % AGENTX_REASON_BY_MANAGER),
             ("notOpen answers", False, MASTER_NOT_OPEN))
    for what, close, text in cases:
        conn = master.serve(4)
        if close:
            close_pdu = bytes([AGENTX_REASON_BY_MANAGER, 0, 0, 0])
            request = bytes([1, AGENTX_CLOSE, AGENTX_NETWORK_BYTE_ORDER, 0]) + bytes(16)
            conn.sendall(master.header(request, "big", AGENTX_CLOSE, master.sessions, 4) + close_pdu)
        check(master.answer_not_open(conn), "after %s Tessik ends the session" % what)
        conn.close()
        check(text in env.tessik_text(), "after %s Tessik says why (%r)" % (what, env.tessik_text()))
    with master.serve(4):
        text = env.tessik_text()
        check(text.count(MASTER_CLOSED % AGENTX_REASON_BY_MANAGER) == 1 and text.count(MASTER_NOT_OPEN) == 1,
              "each end is said once (%r)" % text)
        check(MASTER_CLOSED % AGENTX_REASON_BY_MANAGER + "1 seconds" in text,
              "the first new session comes after the retry interval (%r)" % text)
        check(MASTER_NOT_OPEN + "2 seconds" in text, "the next one backs off (%r)" % text)
        check(DISCONNECTED not in text, "its own closes are no loss of the master (%r)" % text)
        status = env.stop_tessik(signal.SIGTERM)
        check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)


def scenario_hangup(env):
    """SIGHUP (the terminal of a hand run closed) is the orderly stop of SIGTERM."""
    env.start_snmpd()
    env.start_tessik("-apemanate")
    env.wait_registered()
    status = env.stop_tessik(signal.SIGHUP)
    check(status == 0, "SIGHUP ends Tessik with 0 (got %s)" % status)
    check(env.tessik_text() == "Tessik: SIGTERM or SIGINT, exiting\n",
          "with -apemanate Tessik says it ends (%r)" % env.tessik_text())


def scenario_stderr_gone(env):
    """Standard error a pipe whose reader has gone: the option messages fail to be written, and
    Tessik runs on and registers."""
    env.start_snmpd()
    read_end, write_end = os.pipe()
    os.close(read_end)
    tessik = subprocess.Popen([env.tessik, "-bogus", "-apall"], stdout=subprocess.DEVNULL,
                              stderr=write_end, env=env.tessik_env)
    os.close(write_end)
    try:
        wait_for(lambda: env.registered() or tessik.poll() is not None, WAIT,
                 "Tessik to register or end")
        check(tessik.poll() is None, "Tessik runs on without a reader (status %s)" % tessik.poll())
        wait_for(lambda: handles(tessik.pid, signal.SIGTERM), WAIT, "Tessik to handle SIGTERM")
        tessik.send_signal(signal.SIGTERM)
        status = tessik.wait(WAIT)
        check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)
    finally:
        tessik.kill()
        tessik.wait()


def scenario_log_rotation(env):
    """The shipped logrotate entry moves Tessik.log away; Tessik's next messages go into a new
    Tessik.log, which, like the first, has the mode of the other logs whatever the umask."""
    folder = "/var/log/qx"
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    log = os.path.join(folder, "Tessik.log")
    entry = os.path.join(os.environ["QX_SOURCE_DIR"], "dist", "qovamp-moh.logrotate")
    conf = os.path.join(env.work, "logrotate.conf")
    with open(entry) as f:
        # The group qovamp that the entry names need not exist on a test machine.
        qxtest.write_file(conf, f.read().replace("su root qovamp", "su root root"))
    env.start_snmpd()
    env.start_tessik("-log_tracefile", "-apall", "-retry", "1",
                     prefix=["sh", "-c", 'umask 027 && exec "$0" "$@"'])
    env.wait_registered()
    check(stat.S_IMODE(os.stat(log).st_mode) == 0o660, "Tessik.log is made 0660 (%o)" % os.stat(log).st_mode)
    result = subprocess.run(["logrotate", "-f", "-s", os.path.join(env.work, "logrotate.state"), conf],
                            capture_output=True, text=True, timeout=60)
    check(result.returncode == 0, "logrotate rotates (%s)" % result.stderr)
    rotated = [name for name in os.listdir(folder) if name.startswith("Tessik.log-")]
    check(len(rotated) == 1 and not os.path.exists(log), "Tessik.log moved to %s" % rotated)
    env.stop_snmpd()
    wait_for(lambda: os.path.exists(log) and DISCONNECTED in qxtest.read_text(log), WAIT,
             "Tessik's next messages to reach a new Tessik.log")
    check(DISCONNECTED not in qxtest.read_text(os.path.join(folder, rotated[0])),
          "nothing more went into the rotated file")
    check(stat.S_IMODE(os.stat(log).st_mode) == 0o660, "the new Tessik.log is 0660 (%o)" % os.stat(log).st_mode)
    status = env.stop_tessik(signal.SIGTERM)
    check(status == 0, "SIGTERM ends Tessik with 0 (got %s)" % status)


SCENARIOS = {
    "huge_pdu": scenario_huge_pdu,
    "unanswered_registrations": scenario_unanswered_registrations,
    "master_ends_session": scenario_master_ends_session,
    "hangup": scenario_hangup,
    "stderr_gone": scenario_stderr_gone,
    "log_rotation": scenario_log_rotation,
    "second_instance": scenario_second_instance,
    "socket_folder": scenario_socket_folder,
    "stop_texts": scenario_stop_texts,
    "hung_master": scenario_hung_master,
    "failed_handshakes": scenario_failed_handshakes,
    "quick_drops": scenario_quick_drops,
    "slow_drops": scenario_slow_drops,
    "dist_config": scenario_dist_config,
    "queries": scenario_queries,
    "reconnect": scenario_reconnect,
    "command_line": scenario_command_line,
    "socket_permission": scenario_socket_permission,
    "trace_file_link": scenario_trace_file_link,
    "stop_with_stderr_full": scenario_stop_with_stderr_full,
}


if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
