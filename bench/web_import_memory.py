#!/usr/bin/env python3
"""Peak memory of a SonveyZekSupport import against the number of archive members: imports an
archive of many empty files (in folders of 1000) inside the namespace sandbox and prints the
highest resident size (VmHWM) that the program's own processes reached; tar's is not counted.

    tests/support/sandbox.sh python3 bench/web_import_memory.py build/main/web/src/SonveyZekSupport \
        --members 1000000
"""
import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

SANDBOX = "/var/qx/cplcfg/dBENCH_1"
ARCHIVE = SANDBOX + "/many.tar"
SCRIPTS = ("/qx/bin/sonveyPreRestore.sh", "/qx/bin/sonveyPostRestore.sh")


def write_archive(path, members):
    """Empty files var/qx/QovAmp/AudioData/dNNNN/fNNNN, written header by header."""
    with open(path, "wb") as out:
        for i in range(members):
            if i % 1000 == 0:
                folder = tarfile.TarInfo("var/qx/QovAmp/AudioData/d%04d" % (i // 1000))
                folder.type = tarfile.DIRTYPE
                out.write(folder.tobuf(tarfile.GNU_FORMAT))
            member = tarfile.TarInfo("var/qx/QovAmp/AudioData/d%04d/f%04d" % (i // 1000, i % 1000))
            out.write(member.tobuf(tarfile.GNU_FORMAT))
        out.write(b"\0" * 1024)


def high_water(pid):
    """VmHWM of a process in kB, or 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def own_processes(pid):
    """The program and its children that are the program itself (not tar, not the scripts)."""
    found = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        children = []
    for child in children:
        try:
            if os.readlink("/proc/%d/exe" % child) == os.readlink("/proc/%d/exe" % pid):
                found += own_processes(child)
        except OSError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--members", type=int, default=1000000)
    args = parser.parse_args()
    if os.environ.get("QX_SCRATCH") is None:
        sys.exit("run me inside tests/support/sandbox.sh")
    os.makedirs(SANDBOX, exist_ok=True)
    # Only root may change the folders of an archive, whatever the umask.
    for folder in (os.path.dirname(SANDBOX), SANDBOX):
        os.chmod(folder, 0o755)
    os.makedirs("/var/qx/QovAmp/AudioData", exist_ok=True)
    for script in SCRIPTS:
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(script, 0o755)
    started = time.monotonic()
    write_archive(ARCHIVE, args.members)
    print("archive: %d members, %.0f MB, written in %.0f s" %
          (args.members, os.path.getsize(ARCHIVE) / 1e6, time.monotonic() - started), flush=True)
    env = {"PATH": "/usr/bin:/bin", "QUERY_STRING": "cmd=dBENCH_1,%s,import,Sonvey" % ARCHIVE}
    cwd = tempfile.mkdtemp()
    started = time.monotonic()
    program = subprocess.Popen([args.program], env=env, cwd=cwd, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    peaks = {}
    while program.poll() is None:
        for pid in own_processes(program.pid):
            peaks[pid] = max(peaks.get(pid, 0), high_water(pid))
        time.sleep(0.05)
    out = program.stdout.read().decode("latin-1")
    shutil.rmtree(cwd, ignore_errors=True)
    print("import: status %d in %.0f s, %s" % (program.returncode, time.monotonic() - started,
                                               "imported" if "Started Successfully" in out else out[-300:]))
    print("peak resident size of the program's own processes: %.1f MB" %
          (max(peaks.values() or [0]) / 1024.0))


if __name__ == "__main__":
    main()
