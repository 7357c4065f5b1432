#!/usr/bin/env bash
# The record of changes that the install check is judged by covers every writable file system of
# the stand-in machine, not only /: a file left on another one (here a tmpfs mounted for the
# test) shows, and the machine's own file system stays as it was.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1:-} != --inside ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "needs root"; exit 77; }
    point=$(mktemp -d "${TMPDIR:-/tmp}/qxotherfs.XXXXXX")
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxstatetest.XXXXXX")
    status=0
    unshare --mount --fork bash "$0" --inside "$point" "$scratch" || status=$?
    rmdir "$point" "$scratch"
    exit $status
fi

point=$2 scratch=$3
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs "$point"
# shellcheck source=leaves_host_test.sh
source "$here/leaves_host_test.sh"
# shellcheck source=private_root.sh
source "$here/private_root.sh"
private_root_mount "$scratch" || { echo "overlayfs is not available here"; exit 77; }
before=$(machine_state "$scratch" "$scratch/build")
echo left >"$scratch/root$point/left-behind"
mkdir "$scratch/root$point/folder"
after=$(machine_state "$scratch" "$scratch/build")
expected="$point/folder d root:root 755
$point/left-behind f root:root 644 $(echo left | md5sum)"
if [[ $(diff <(echo "$before") <(echo "$after") | sed -n 's/^> //p') != "$expected" ]]; then
    echo "FAIL: the changes on $point were not recorded as such:"
    diff <(echo "$before") <(echo "$after") || true
    exit 1
fi
[[ ! -e $point/left-behind ]] || { echo "FAIL: the file reached the machine's $point"; exit 1; }
echo "ok: a change on another file system of the stand-in is recorded, and stays off the machine"
