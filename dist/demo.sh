#!/usr/bin/env bash
# Runs the music-on-hold player on a fresh machine: installs the few Debian packages it needs (a
# compiler, cmake, python3 and the sandbox's tools: scripts/install-deps.sh --demo), builds,
# lays out a sample data tree (tunes synthesised by dist/demo/make_audio.py as G.711 mu-law,
# three playlists) and a sample registry, starts QovAmp streaming RTP on loopback, shows what is
# playing with qovampctl, steers it a little, and stops it cleanly after the chosen time.
#
#   dist/demo.sh [-t SECONDS] [--host] [--no-install]
#
# By default everything runs inside the namespace sandbox (tests/support/sandbox.sh): the data
# tree, registry, log, shared memory and loopback are private, so nothing on the machine is read
# or overwritten. The streams are recorded there into build/demo/channelN.wav to play afterwards.
# With --host the player streams to the machine's own loopback, where ffplay or VLC can listen
# live with build/demo/channelN.sdp; that mode refuses to run when /var/qx holds anything or
# /etc/qx/registry.ini exists, and removes the data tree it laid out when it ends.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build/demo
build=$repo/build/main
seconds=20
mode=sandbox
install=1
qovamp_pid=""   # the running QovAmp, for the clean-up of --host

usage() {
    awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'
    exit "${1:-0}"
}

# ---- the demo itself, in the sandbox or on the host ----------------------------------------

ctl() { "$build/playerctl/qovampctl" "$@"; }

status_line() {  # one line per channel: state, song, remaining seconds
    local ch s
    for ch in 0 1 2; do
        s=$(ctl -qS "$ch" || true)
        printf '  ch%d %-8s song %s/%s  %ss left' "$ch" \
            "$(sed -n 's/^STATE://p' <<<"$s")" "$(sed -n 's/^CURRENT_SONG://p' <<<"$s")" \
            "$(sed -n 's/^MAX_SONG://p' <<<"$s")" "$(sed -n 's/^REMAINING: *//p' <<<"$s")"
    done
    echo
}

write_sdp() {  # write_sdp CHANNEL PORT
    cat >"$out/channel$1.sdp" <<SDP
v=0
o=- 0 0 IN IP4 127.0.0.1
s=QovAmp channel $1
c=IN IP4 127.0.0.1
t=0 0
m=audio $2 RTP/AVP 0
a=rtpmap:0 PCMU/8000
SDP
}

run_demo() {
    local where=$1 audio=/var/qx/QovAmp/AudioData registry log_dir recorder="" code
    mkdir -p "$out" "$audio"
    rm -f "$out"/channel*.wav "$out"/QovAmp.log "$out/.recorder-ready"
    echo "== sample data tree in $audio (G.711 mu-law for all three channels)"
    python3 "$repo/dist/demo/make_audio.py" "$audio"
    cp "$repo"/dist/playlists/tracks0[0-2].cfg "$audio/"
    if [[ $where == sandbox ]]; then
        registry=/etc/qx/registry.ini
        log_dir=/var/log/qx
    else
        registry=$out/registry.ini
        log_dir=$out/log
        export QX_REGISTRY=$registry QX_LOG_DIR=$log_dir
    fi
    mkdir -p "$(dirname "$registry")" "$log_dir"
    # The sample registry, sending every channel to 127.0.0.1.
    sed 's/^;DestinationAddress = 127.0.0.1/DestinationAddress = 127.0.0.1/' \
        "$repo/dist/registry.ini" >"$registry"
    echo "== registry $registry (from dist/registry.ini, destinations 127.0.0.1)"
    for ch in 0 1 2; do
        write_sdp "$ch" $((2216 + 4 * ch))
    done

    if [[ $where == sandbox ]]; then
        python3 "$repo/dist/demo/rtp_record.py" "$out" $((seconds + 30)) 2216 2220 2224 &
        recorder=$!
        for _ in $(seq 100); do
            [[ -e $out/.recorder-ready ]] && break
            sleep 0.05
        done
    fi
    echo "== starting QovAmp"
    "$build/player/QovAmp" >"$out/QovAmp.out" 2>&1 &
    qovamp_pid=$!
    local pid=$qovamp_pid
    for _ in $(seq 100); do
        if ctl -qS 0 >/dev/null 2>&1; then break; fi
        kill -0 "$pid" 2>/dev/null || { echo "QovAmp ended at start-up:"; cat "$out/QovAmp.out"; exit 1; }
        sleep 0.1
    done
    for ch in 0 1 2; do
        echo "-- qovampctl -qS -qR $ch"
        ctl -qS -qR "$ch"
    done
    if [[ $where == host ]]; then
        echo "== listen now, e.g.: ffplay -nodisp -protocol_whitelist file,udp,rtp -i $out/channel0.sdp"
    fi

    local t=0 step=5
    while ((t < seconds)); do
        local nap=$(( seconds - t < step ? seconds - t : step ))
        sleep "$nap"
        t=$((t + nap))
        printf '[%3ds]' "$t"
        status_line
        if ((t == 5)); then
            echo "  -> qovampctl -csF 1   (channel 1 skips to its next song)"
            ctl -csF 1
        elif ((t == 10)); then
            echo "  -> qovampctl -cp 2    (channel 2 pauses; -cp again resumes)"
            ctl -cp 2
        elif ((t == 15)); then
            echo "  -> qovampctl -cp 2; qovampctl -cP2 0   (resume channel 2; channel 0 plays track 2)"
            ctl -cp 2
            ctl -cP2 0
        fi
    done

    echo "== stopping QovAmp (SIGTERM; it notices within its 5-second wait step)"
    kill -TERM "$pid"
    code=0
    wait "$pid" || code=$?
    qovamp_pid=""
    echo "QovAmp exit status $code (666 & 255 = 154 is a normal shutdown)"
    grep -E "Stoping service|shutting down|Shutdown Complete" "$log_dir/QovAmp.log" | sed 's/^/  /' || true
    if [[ -n $recorder ]]; then
        kill -TERM "$recorder" 2>/dev/null || true
        wait "$recorder" || true
        cp "$log_dir/QovAmp.log" "$out/QovAmp.log"
        echo "== recorded the streams; listen with e.g. 'ffplay $out/channel0.wav' or 'aplay $out/channel0.wav'"
        echo "   (the live streams stayed inside the sandbox; run '$0 --host' to stream to this machine)"
    fi
    if [[ -n $recorder ]]; then
        echo "== log: $out/QovAmp.log; SDP files: $out/channel{0,1,2}.sdp"
    else
        echo "== log: $log_dir/QovAmp.log; SDP files: $out/channel{0,1,2}.sdp"
    fi
}

# Whether a process named QovAmp runs (by /proc: the demo's machine need not have procps' pgrep).
player_running() {
    local comm name
    for comm in /proc/[0-9]*/comm; do
        { read -r name <"$comm"; } 2>/dev/null || continue
        [[ $name != QovAmp ]] || return 0
    done
    return 1
}

# ---- entry ---------------------------------------------------------------------------------

if [[ ${1:-} == --in-sandbox ]]; then
    seconds=$2
    run_demo sandbox
    exit 0
fi

while (($#)); do
    case $1 in
        -t|--seconds) seconds=${2:?}; shift 2 ;;
        --host) mode=host; shift ;;
        --no-install) install=0; shift ;;
        -h|--help) usage 0 ;;
        *) echo "unknown argument: $1" >&2; usage 2 ;;
    esac
done
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 1)) || { echo "SECONDS must be a whole number >= 1" >&2; exit 2; }
if [[ $(id -u) -ne 0 ]]; then
    echo "dist/demo.sh needs root (or sudo): the sandbox uses Linux namespaces, and --host lays out /var/qx." >&2
    exit 1
fi

# --host: only on a machine without a player data tree, registry or player of its own; said before
# anything is installed or built.
if [[ $mode == host ]]; then
    if [[ -e /etc/qx/registry.ini ]] || { [[ -d /var/qx ]] && [[ -n $(ls -A /var/qx) ]]; } ||
       [[ -e /run/qx/shm/QOVAMP_SHARED_MEMORY ]]; then
        echo "dist/demo.sh --host stops here: this machine already has /etc/qx/registry.ini, something" >&2
        echo "in /var/qx, or a QovAmp control block in /run/qx/shm, which the demo would overwrite." >&2
        echo "Run 'dist/demo.sh' (without --host) to use the private sandbox instead." >&2
        exit 1
    fi
    if player_running; then
        echo "dist/demo.sh --host stops here: a QovAmp process is already running on this machine." >&2
        exit 1
    fi
fi

cd "$repo"
if ((install)); then
    scripts/install-deps.sh --demo
fi
echo "== building QovAmp and qovampctl in $build"
cmake -S "$repo" -B "$build" -DQX_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target QovAmp qovampctl >"$repo/build/demo-build.log" 2>&1 ||
    { tail -n 40 "$repo/build/demo-build.log"; exit 1; }
mkdir -p "$out"

if [[ $mode == sandbox ]]; then
    exec tests/support/sandbox.sh bash "$repo/dist/demo.sh" --in-sandbox "$seconds"
fi

created_var_qx=0
[[ -d /var/qx ]] || created_var_qx=1
# The player makes the folder of its control block and semaphore (/run/qx/shm) when it is missing;
# its clean stop removes the objects, the demo the folders it caused.
created_run_qx=0
[[ -d /run/qx ]] || created_run_qx=1
created_shm_dir=0
[[ -d /run/qx/shm ]] || created_shm_dir=1
cleanup() {
    if [[ -n $qovamp_pid ]]; then
        kill -TERM "$qovamp_pid" 2>/dev/null && wait "$qovamp_pid" 2>/dev/null || true
    fi
    rm -rf /var/qx/QovAmp
    if ((created_var_qx)); then rmdir /var/qx 2>/dev/null || true; fi
    if ((created_shm_dir)); then rmdir /run/qx/shm 2>/dev/null || true; fi
    if ((created_run_qx)); then rmdir /run/qx 2>/dev/null || true; fi
}
trap cleanup EXIT
run_demo host
