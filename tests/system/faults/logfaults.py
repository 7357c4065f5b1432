"""Log folders that cannot take an entry, for the services' fault tests inside the namespace sandbox.

Each fault lays out a folder for QX_LOG_DIR in which the named log file cannot be appended to, and
can be repaired while the service runs, after which the next entry must reach the file. Root
ignores file modes, so every fault is one that stops root too: a missing folder, a file in place
of the folder, a read-only mount, a folder or a FIFO in place of the log file, a full file system.
Late faults strike while the service runs: its log file is removed, or its folder replaced.
"""
import errno
import os
import subprocess

BASE = "/var/log/qx/faults"


def mount(*args):
    subprocess.run(["mount"] + list(args), check=True)


class LogFault:
    """One way for the log folder to fail. `folder` is the value for QX_LOG_DIR."""

    def __init__(self, name, log_name):
        self.name = name
        self.folder = os.path.join(BASE, name)
        self.log_path = os.path.join(self.folder, log_name)
        self.filler = None
        os.makedirs(BASE, exist_ok=True)

    @property
    def late(self):
        """True for a fault that strikes while the service runs, after its log file is open."""
        return self.name in LATE_FAULTS

    def set_up(self):
        """Lays the fault out before the service starts; says why an append fails."""
        if self.late:
            os.makedirs(self.folder)
            return "nothing until the fault strikes"
        getattr(self, "_set_up_" + self.name)()
        reason = self.append_error()
        if reason is None:
            raise RuntimeError("log fault %s: the log file can still be appended to" % self.name)
        return reason

    def strike(self):
        """Makes a late fault happen: the file the service has open is no longer the log file."""
        if self.late:
            if not os.path.exists(self.log_path):
                raise RuntimeError("log fault %s: the service has written no log file" % self.name)
            getattr(self, "_strike_" + self.name)()

    def repair(self):
        if not self.late:
            getattr(self, "_repair_" + self.name)()
        reason = self.append_error(probe_only=True)
        if reason is not None:
            raise RuntimeError("log fault %s: still failing after the repair (%s)" % (self.name, reason))

    def append_error(self, probe_only=False):
        """Why an append to the log file fails, or None when it works. With probe_only the test
        leaves no file behind; on a full file system it takes back what it wrote."""
        existed = os.path.lexists(self.log_path)
        try:
            fd = os.open(self.log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NONBLOCK, 0o644)
        except OSError as e:
            return errno.errorcode.get(e.errno, str(e.errno))
        try:
            size = os.fstat(fd).st_size
            if self.filler is not None and not probe_only:
                written = os.write(fd, b"x" * 8192)   # a full file system takes less, or nothing
                os.ftruncate(fd, size)
                if written < 8192:
                    return "ENOSPC after %d bytes" % written
            else:
                os.write(fd, b"")
        except OSError as e:
            return errno.errorcode.get(e.errno, str(e.errno))
        finally:
            os.close(fd)
            if not existed and probe_only:
                os.unlink(self.log_path)
        return None

    # ---- the faults ----------------------------------------------------------------------------

    def _set_up_missing(self):
        pass                                  # the folder is never made

    def _repair_missing(self):
        os.makedirs(self.folder)

    def _set_up_file_as_folder(self):
        with open(self.folder, "w") as f:
            f.write("not a folder\n")

    def _repair_file_as_folder(self):
        os.unlink(self.folder)
        os.makedirs(self.folder)

    def _set_up_read_only(self):
        os.makedirs(self.folder)
        mount("--bind", self.folder, self.folder)
        mount("-o", "remount,bind,ro", self.folder)

    def _repair_read_only(self):
        mount("-o", "remount,bind,rw", self.folder)

    def _set_up_folder_as_file(self):
        os.makedirs(self.log_path)

    def _repair_folder_as_file(self):
        os.rmdir(self.log_path)

    def _set_up_fifo_as_file(self):
        os.makedirs(self.folder)
        os.mkfifo(self.log_path)

    def _repair_fifo_as_file(self):
        os.unlink(self.log_path)

    def _set_up_full(self, kept=b""):
        """A small file system with no block left. `kept`: what the log file already holds."""
        os.makedirs(self.folder)
        mount("-t", "tmpfs", "-o", "size=64k", "tmpfs", self.folder)
        with open(self.log_path, "wb") as f:
            f.write(kept)
        self.filler = os.path.join(self.folder, "filler")
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)

    def _repair_full(self):
        os.unlink(self.filler)

    def _set_up_full_mid_line(self):
        # The log's last block has room for part of an entry only: the next entry is cut.
        self._set_up_full(OLD_ENTRY * ((4096 - 40) // len(OLD_ENTRY)))

    _repair_full_mid_line = _repair_full


    # ---- late faults: the path is fine again at once, but the service's open file is not on it

    def _strike_file_removed(self):
        os.unlink(self.log_path)

    def _strike_folder_replaced(self):
        os.rename(self.folder, self.folder + ".old")
        os.makedirs(self.folder)


OLD_ENTRY = b"2026-01-01T00:00:00.000Z Earlier type=6 cat=4 id=0x40FF03E8 an entry from before\n"


LATE_FAULTS = ("file_removed", "folder_replaced")
FAULT_NAMES = ("missing", "file_as_folder", "read_only", "folder_as_file", "fifo_as_file", "full",
               "full_mid_line") + LATE_FAULTS

