"""Helpers every whole-program test shares: checks and bounded waits, the run of one scenario, the
registry file, the diagnostic log's entries, and the programs under test as processes.

The tests run inside tests/support/sandbox.sh, so the fixed paths below are private to each test.
The test runner puts this folder on PYTHONPATH; the program fixtures beside it (qxplayer,
beldrintest, tessiktest, webtest) build on this module.
"""
import contextlib
import os
import re
import signal
import subprocess
import sys
import time

REGISTRY = "/etc/qx/registry.ini"
RUN_DIR = "/run/qx"
# What a sanitizer writes on standard error when it reports (ASan, TSan, LSan, UBSan).
SANITIZER_MARKS = ("Sanitizer", "runtime error:")


# ---- checks ------------------------------------------------------------------------------------

class TestFailure(Exception):
    """A check that did not hold: the scenario ends with it."""


def fail(message):
    raise TestFailure(message)


def check(condition, message):
    if not condition:
        raise TestFailure(message)


def equal(actual, expected, what):
    if actual != expected:
        raise TestFailure("%s\n  expected: %r\n  actual:   %r" % (what, expected, actual))


def wait_for(predicate, timeout, what, interval=0.02):
    """Polls predicate() until it returns a true value, which it returns; fails after `timeout`
    seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Checks:
    """Checks that note a failure and go on, for a suite that runs all its cases to the end."""

    def __init__(self):
        self.failures = []

    def _noted(self, check_function, *args):
        try:
            check_function(*args)
        except TestFailure as failure:
            self.failures.append(str(failure))
            print("FAIL:", failure, flush=True)

    def check(self, condition, what):
        self._noted(check, condition, what)

    def equal(self, actual, expected, what):
        self._noted(equal, actual, expected, what)

    def finish(self):
        """Exits 1 when any check failed."""
        if self.failures:
            print("%d check(s) failed" % len(self.failures))
            sys.exit(1)
        print("all checks passed")


def run_scenarios(scenarios, argv, on_failure=None, normal_build_only=()):
    """Entry of a scenario script: argv = [script, arguments..., scenario]. Runs the scenario with
    the arguments (the programs' paths); prints PASS or FAIL and returns the exit status, 2 for an
    unknown scenario. on_failure() may print what helps to read a failure (a log's tail).
    argv = [script, "--list"] prints the scenarios, one a line, those of normal_build_only followed
    by " normal-build-only": CMake registers one test per line, so the table is the only list."""
    if argv[1:] == ["--list"]:
        unknown = set(normal_build_only) - set(scenarios)
        if unknown:
            print("normal_build_only names no scenario: %s" % " ".join(sorted(unknown)), file=sys.stderr)
            return 2
        for name in scenarios:
            print(name + (" normal-build-only" if name in normal_build_only else ""))
        return 0
    name = argv[-1] if len(argv) > 1 else ""
    if name not in scenarios:
        print("usage: %s ARGUMENTS... {%s}" % (os.path.basename(argv[0]), "|".join(sorted(scenarios))),
              file=sys.stderr)
        return 2
    started = time.monotonic()
    try:
        scenarios[name](*argv[1:-1])
    except TestFailure as failure:
        print("FAIL %s: %s" % (name, failure), flush=True)
        if on_failure is not None:
            on_failure()
        return 1
    print("PASS %s (%.1f s)" % (name, time.monotonic() - started))
    return 0


# ---- files -------------------------------------------------------------------------------------

def read_text(path):
    """The text of a file, or "" when there is none or it is not a regular file."""
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return ""


def write_file(path, data):
    """Writes text or bytes to path, making its folder first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def write_registry(service, values, channels=None, path=REGISTRY):
    """The registry file of one service: `values` ({name: value}) under its key
    [Services\\SERVICE\\Parameters], and each channel's values ({channel: {name: value}}) under
    the channel's key ...\\NN."""
    key = "Services\\%s\\Parameters" % service
    lines = ["[%s]" % key] + ["%s = %s" % item for item in values.items()] + [""]
    for channel in sorted(channels or {}):
        lines.append("[%s\\%02d]" % (key, channel))
        lines += ["%s = %s" % item for item in channels[channel].items()] + [""]
    write_file(path, "\n".join(lines))


# ---- the diagnostic log ------------------------------------------------------------------------

# 2026-12-17T11:05:50.123Z Beldrin type=6 cat=4 id=0xC0FF0BB8 text
ENTRY = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S+ type=\d+ cat=\d+ id=0x[0-9A-F]{8} ")


class Entry:
    """One line of a log file: module, type, category, event id, text as written (escaped)."""

    def __init__(self, line):
        parts = line.split(" ", 5)
        self.module = parts[1]
        self.type = int(parts[2].split("=")[1])
        self.cat = int(parts[3].split("=")[1])
        self.id = int(parts[4].split("=")[1], 16)
        self.text = parts[5] if len(parts) > 5 else ""

    def __repr__(self):
        return "Entry(type=%d cat=%d id=0x%08X %r)" % (self.type, self.cat, self.id, self.text)


def entries(text):
    """The entries of a log's text, one per non-blank line; a line that is no entry fails."""
    lines = [line for line in text.split("\n") if line.strip()]
    for line in lines:
        check(ENTRY.match(line), "a log line that is no entry: %r" % line)
    return [Entry(line) for line in lines]


def malformed_lines(text):
    """Lines of a log that are not one entry each."""
    return [line for line in text.split("\n")[:-1] if not ENTRY.match(line) or line.count(" type=") != 1]


def escaped(text):
    """A text as the log file writes it: control bytes and backslashes escaped."""
    out = []
    for ch in text:
        if ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02X" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


# ---- processes ---------------------------------------------------------------------------------

class Process:
    """One run of a program. Its standard output and error go to files NAME-N.out and NAME-N.err
    in `folder` (with merge_output, both to NAME-N.log), readable while it runs. `stdout`,
    `stderr`: descriptors that take the place of the files (which are then left empty)."""

    count = 0

    def __init__(self, argv, name, env=None, cwd=None, folder=RUN_DIR, merge_output=False,
                 stdout=None, stderr=None):
        Process.count += 1
        os.makedirs(folder, exist_ok=True)
        self.name = name
        tag = os.path.join(folder, "%s-%d" % (name, Process.count))
        self.out_path = tag + (".log" if merge_output else ".out")
        self.err_path = self.out_path if merge_output else tag + ".err"
        with contextlib.ExitStack() as files:
            out = files.enter_context(open(self.out_path, "wb"))
            err = out if merge_output else files.enter_context(open(self.err_path, "wb"))
            self.proc = subprocess.Popen(argv, stdout=out if stdout is None else stdout,
                                         stderr=err if stderr is None else stderr, env=env, cwd=cwd)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def output(self):
        """Standard output so far, as bytes."""
        with open(self.out_path, "rb") as f:
            return f.read()

    def errors(self):
        """Standard error so far, as bytes."""
        with open(self.err_path, "rb") as f:
            return f.read()

    def stdout(self):
        return self.output().decode(errors="replace")

    def stderr(self):
        return self.errors().decode(errors="replace")

    def send_signal(self, signo):
        if self.running():
            self.proc.send_signal(signo)

    def wait_exit(self, timeout=30):
        """The exit status; a process still running after `timeout` seconds is killed and the
        check fails."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise TestFailure("%s still running after %.0f s" % (self.name, timeout))

    def stop(self, signo=signal.SIGTERM, timeout=30):
        """Sends signo; the exit status (see wait_exit)."""
        self.proc.send_signal(signo)
        return self.wait_exit(timeout)

    def end(self, timeout=10):
        """SIGTERM, then SIGKILL when it has not ended within `timeout` seconds; judges nothing."""
        self.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()

    def kill(self):
        if self.running():
            self.proc.kill()
        self.proc.wait()

    def check_no_sanitizer_report(self):
        err = self.stderr()
        for mark in SANITIZER_MARKS:
            check(mark not in err, "sanitizer report on %s's standard error:\n%s" % (self.name, err))


class UnreadPipe:
    """A pipe that nobody reads until the program writing into it has ended: `write_end` goes to
    the program; fill() fills the pipe to the brim through a descriptor of its own (the program's
    end stays blocking), and take() reads what the pipe holds once the program has ended."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        self.taken = None

    def fill(self):
        """Fills the pipe until it takes no byte more; the bytes written."""
        filler = os.open("/proc/self/fd/%d" % self.write_end, os.O_WRONLY | os.O_NONBLOCK)
        written = 0
        try:
            for size in (4096, 1):  # whole pages, then the last bytes of a page begun
                while True:
                    try:
                        written += os.write(filler, b"." * size)
                    except BlockingIOError:
                        break
        finally:
            os.close(filler)
        return written

    def take(self):
        """Everything the pipe held, read once the program has ended (else None)."""
        if self.taken is None and self.write_end is None:
            with os.fdopen(self.read_end, "rb") as f:
                self.taken = f.read()
        return self.taken

    def program_ended(self):
        if self.write_end is not None:
            os.close(self.write_end)
            self.write_end = None


def run_together(argvs, timeout=60):
    """Starts one process per argument list, all released at the same moment (each waits for the
    end of one shared pipe before its program starts); [(exit status, standard output, standard
    error)] as text, in the order of argvs."""
    gate_read, gate_write = os.pipe()
    try:
        procs = [subprocess.Popen(["sh", "-c", 'read gate; exec "$0" "$@"'] + list(argv),
                                  stdin=gate_read, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for argv in argvs]
    finally:
        os.close(gate_read)
        os.close(gate_write)
    results = []
    for p in procs:
        out, err = p.communicate(timeout=timeout)
        results.append((p.returncode, out.decode(errors="replace"), err.decode(errors="replace")))
    return results
