# Shared by the set-up scripts: Debian packages and the JACK server for the tests.

tq3_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages that are missing (with sudo when not root).
ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

tq3_build_packages=(cmake g++ ninja-build pkg-config qt6-base-dev libasound2-dev libjack-jackd2-dev)
tq3_test_packages=(jackd2 xvfb xauth libx11-dev libbenchmark-dev librtmidi-dev qemu-system-x86 busybox-static cpio kmod clang libclang-rt-14-dev alsa-utils a2jmidid)

# Starts a JACK server with the dummy driver unless one already answers. Sets
# tq3_jack_started=1 when it started one, so that stop_jack stops only its own.
tq3_jack_started=0
start_jack() {
    command -v jackd >/dev/null || { echo "jackd is not installed: JACK tests will be skipped"; return 0; }
    if jack_lsp >/dev/null 2>&1; then return 0; fi
    jackd -R -d dummy -r 48000 -p 64 >"${TMPDIR:-/tmp}/tq3-jackd.log" 2>&1 &
    tq3_jack_pid=$!
    tq3_jack_started=1
    # jack_wait polls only once a second; jack_lsp answers as soon as the server is up.
    for _ in $(seq 1 500); do
        jack_lsp >/dev/null 2>&1 && return 0
        sleep 0.01
    done
    echo "warning: the JACK server did not come up (see ${TMPDIR:-/tmp}/tq3-jackd.log)"
}

stop_jack() {
    if [ "$tq3_jack_started" = 1 ]; then
        kill "$tq3_jack_pid" 2>/dev/null || true
        wait "$tq3_jack_pid" 2>/dev/null || true
        tq3_jack_started=0
    fi
}

# configure_and_build <build dir> [cmake options...]
configure_and_build() {
    local dir=$1; shift
    cmake -S "$tq3_root" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" --parallel "$(nproc)"
}
