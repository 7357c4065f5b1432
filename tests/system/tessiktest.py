"""Fixture of the whole-program tests of Tessik with Debian's snmpd as AgentX master, inside the
namespace sandbox.

snmpd runs on a loopback UDP port with a generated configuration; its AgentX socket is the
kit's "/tmp/.AgentSockets/A" followed by that port, which Tessik learns from SR_SNMP_TEST_PORT.
Every wait is bounded; nothing is judged by how long it took.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile

import qxtest
from qxtest import check, wait_for

BASE = "1.3.6.1.4.1.99.12.17.1"
# One instance per column, of the length its row's indexes give.
COLUMNS = {
    "instanceUsed": BASE + ".1.1.3" + ".2.5.6.7",
    "instanceNotUsed": BASE + ".1.1.4" + ".0",
    "allocInstInstance": BASE + ".2.1.4" + ".4.1.9.2.3",
    "maxInstInstance": BASE + ".3.1.4" + ".1.2.8.9",
}
NO_INSTANCE = "No Such Instance currently exists at this OID"
NO_OBJECT = "No Such Object available on this agent at this OID"
READ_ONLY_TEXT = "snmpd: Internal error. (attempted to set a read-only variable)"
DISCONNECTED = "Tessik: disconnected from master agent\n"
# What Tessik logs, once, when the master agent refuses its registrations.
REFUSED = "Tessik: master agent refused a registration"
# What Tessik logs, once, when it will not connect through the socket's folder or the socket.
REFUSED_PATH = "Tessik: not connecting through "
# What Tessik logs, once, when the socket does not let its user in.
DENIED = "Tessik: cannot connect to the master agent through "
# What it logs (trace) when it closes a connection itself to register anew.
RECONNECT_TO_REGISTER = "Tessik: closed the connection to register again; reconnecting in "
# The agent library's own text for a lost connection, never Tessik's for its own close.
LIBRARY_DISCONNECTED = "AgentX master disconnected us"
# Runs a command as snmpd's user, the user the unit runs Tessik as.
AS_SNMP_USER = ["setpriv", "--reuid", "Debian-snmp", "--regid", "Debian-snmp", "--clear-groups", "--"]
SOCKET_FOLDER = "/tmp/.AgentSockets"
KIT_SOCKET = SOCKET_FOLDER + "/A"
DEFAULT_SOCKET = "/var/agentx/master"  # net-snmp's, where other subagents look for the master
# The one object of the plain net-snmp subagent (plain_subagent.cpp).
PLAIN_OID = "1.3.6.1.4.1.99.12.90.1.0"
WAIT = 30.0  # seconds: generous bound of every wait


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def handles(pid, signo):
    """True once process pid has installed its handler for signo (before that, the signal would
    simply kill it)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) >> (signo - 1) & 1 == 1
    except OSError:
        pass
    return False


class TessikRun(qxtest.Process):
    """One Tessik process; its standard output and error go to one log in the Env's folder."""

    def __init__(self, env, name, args, prefix):
        super().__init__(list(prefix) + [env.tessik] + list(args), name, env=env.tessik_env,
                         folder=env.work, merge_output=True)

    def text(self):
        return self.stdout()

    def catches(self, signo):
        return handles(self.proc.pid, signo)

    def stop(self, signo=signal.SIGTERM, timeout=WAIT):
        wait_for(lambda: self.catches(signo) or not self.running(), WAIT,
                 "Tessik to handle signal %d" % signo)
        return super().stop(signo, timeout)


class Env:
    def __init__(self, tessik):
        self.tessik = tessik
        self.work = tempfile.mkdtemp(prefix="tessik.", dir=os.environ.get("QX_SCRATCH", "/tmp"))
        self.port = free_udp_port()
        self.socket_path = "/tmp/.AgentSockets/A%d" % self.port
        self.env = dict(os.environ)
        self.env["SR_SNMP_TEST_PORT"] = str(self.port)
        # Keep the net-snmp tools and snmpd off the machine's persistent state and MIB files.
        self.env["SNMP_PERSISTENT_DIR"] = os.path.join(self.work, "persist")
        self.env["MIBS"] = ""
        # Tessik runs with the environment a service gets, without MIBS: a machine that lacks some
        # standard MIB modules must not make it log anything.
        self.tessik_env = {k: v for k, v in self.env.items() if k not in ("MIBS", "MIBDIRS")}
        # The socket's folder as the package's tmpfiles.d entry makes it at boot, whatever the
        # umask under which the sandbox made it: Tessik connects through no other.
        os.chmod(SOCKET_FOLDER, 0o755)
        self.snmpd = None
        self.runs = []
        self.run = None
        self.sub = None
        self.others = []  # further processes (qxtest.Process) to kill at the end

    # ---- snmpd ----
    def start_snmpd(self, master_lines=None):
        conf = os.path.join(self.work, "snmpd.conf")
        with open(conf, "w") as f:
            if master_lines is None:
                f.write("master agentx\n")
                f.write("agentXSocket %s\n" % self.socket_path)
            else:
                f.writelines(master_lines)
            f.write("agentaddress udp:127.0.0.1:%d\n" % self.port)
            f.write("rocommunity public 127.0.0.1\n")
            # Lets a set through snmpd's access control, so that the subagent judges it.
            f.write("rwcommunity private 127.0.0.1\n")
        self.snmpd = qxtest.Process(
            ["snmpd", "-f", "-Lo", "-C", "-c", conf, "-p", os.path.join(self.work, "snmpd.pid")],
            "snmpd", env=self.env, folder=self.work, merge_output=True)
        wait_for(lambda: "Timeticks" in self.snmp("snmpget", "1.3.6.1.2.1.1.3.0").stdout, WAIT,
                 "snmpd to answer")

    def let_snmp_user_in(self):
        """Lets snmpd's user, which Tessik runs as with AS_SNMP_USER, use the scratch folder."""
        os.chmod(self.work, 0o755)
        persist = self.env["SNMP_PERSISTENT_DIR"]
        os.makedirs(persist, exist_ok=True)
        subprocess.run(["chown", "-R", "Debian-snmp:Debian-snmp", persist], check=True)

    def stop_snmpd(self):
        self.snmpd.end(WAIT)
        self.snmpd = None

    def snmp(self, tool, *args, community="public"):
        command = [tool, "-v2c", "-c", community, "-On", "-t", "2", "-r", "1",
                   "127.0.0.1:%d" % self.port] + list(args)
        return subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=60)

    # ---- Tessik ----
    def start_tessik(self, *args, prefix=(), name="tessik"):
        """Starts a Tessik whose output goes to NAME-N.log; the first one named "tessik" is the one
        the helpers below (sub, tessik_text, catches, stop_tessik) speak of."""
        run = TessikRun(self, name, args, prefix)
        self.runs.append(run)
        if name == "tessik":
            self.run = run
            self.sub = run.proc
        return run

    def tessik_text(self):
        return self.run.text()

    def catches(self, signo):
        return self.run.catches(signo)

    def stop_tessik(self, signo=signal.SIGTERM, timeout=WAIT):
        return self.run.stop(signo, timeout)

    def registered(self):
        out = self.snmp("snmpget", COLUMNS["instanceUsed"]).stdout
        return NO_INSTANCE in out

    def wait_registered(self):
        wait_for(self.registered, WAIT, "Tessik's columns to be registered with snmpd")

    def close(self):
        for process in self.runs + self.others + [self.snmpd]:
            if process is not None:
                process.kill()


def get_each_column(env):
    for name, oid in COLUMNS.items():
        result = env.snmp("snmpget", oid)
        check(result.stdout.strip() == "." + oid + " = " + NO_INSTANCE,
              "GET %s gives no such instance (%s)" % (name, result.stdout.strip()))


def run_scenarios(scenarios, argv):
    """Entry of a script: argv = [script, TESSIK, [PLAIN_SUBAGENT,] SCENARIO]. Each scenario gets a
    fresh Env; the logs of snmpd and Tessik are printed at the end."""
    def with_env(fn):
        def run(tessik, plain_subagent=None):
            env = Env(tessik)
            env.plain_subagent = plain_subagent
            try:
                fn(env)
            finally:
                env.close()
                for name in sorted(os.listdir(env.work)):
                    if name.endswith(".log"):
                        print("---- %s" % name)
                        with open(os.path.join(env.work, name)) as f:
                            sys.stdout.write(f.read())
        return run
    return qxtest.run_scenarios({name: with_env(fn) for name, fn in scenarios.items()}, argv)
