"""Registry files that cannot be read, for the services' fault tests inside the namespace sandbox.

The registry layer reports such a file once on the program's standard error, "PROGRAM: registry:
PATH: cannot be read: REASON", and every value is then absent.
"""
import os

from qxtest import REGISTRY


def make_absent(path):
    pass


def make_folder(path):
    os.makedirs(path)


def make_fifo(path):
    os.mkfifo(path)


# kind -> (path for QX_REGISTRY, what puts the fault there, the reason the report gives)
UNREADABLE_REGISTRIES = {
    "absent": (REGISTRY, make_absent, "No such file or directory"),
    "folder": (REGISTRY, make_folder, "Invalid argument"),
    "fifo": ("/run/qx/registry.fifo", make_fifo, "Invalid argument"),
}


def remove_path(path):
    """Removes a file, link, FIFO or empty folder at `path`, if there is one."""
    if os.path.isdir(path) and not os.path.islink(path):
        os.rmdir(path)
    elif os.path.lexists(path):
        os.unlink(path)


def registry_reports(stderr_text, program):
    """The registry layer's reports among a program's standard error, each without the program's
    name that begins it; a report under another name is not among them."""
    prefix = program + ": "
    return [line[len(prefix):] for line in stderr_text.splitlines()
            if line.startswith(prefix + "registry: ")]
