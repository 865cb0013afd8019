#!/usr/bin/env bash
# A Debian unstable root holding CPython 3.14 and 3.15 (pythonX.Y-dev, pythonX.Y-venv), the debug builds
# of 3.13 to 3.15 (pythonX.Y-dbg: python3.13d ...) and a compiler, for building and testing against
# interpreters that this machine's Debian release does not ship; also qemu-user (statically linked,
# run from here too) and, unpacked by tools/aarch64_tree.sh, Debian's arm64 interpreters for the
# aarch64 wheels.
#
#   tools/debian_root.sh path          print the root's directory, making the root first if needed
#   tools/debian_root.sh src           print where this checkout's copy lives in the root (/src-<id>)
#   tools/debian_root.sh run CMD...    run CMD (a bash command line) inside the root, in a copy of
#                                      this source tree at /src-<id>, with /proc and /dev bound in
#
# Several checkouts may use one root at once: each has its own copy, /src-<id> with <id> taken from
# the checkout's path, and two runs of one checkout wait for each other (a lock on that copy). The
# bound /proc and /dev are shared: the first run in binds them, the last one out releases them.
#
# The root is made once with debootstrap (about 90 s and 0.7 GB) and kept outside the clone, in
# ${ORVANE_DEBIAN_ROOT:-${XDG_CACHE_HOME:-~/.cache}/orvane/debian-unstable}, so a fresh clone reuses
# it. The mirror is the one this machine's apt sources name for Debian (ORVANE_DEBIAN_MIRROR
# overrides it); the machine's pip configuration and CA bundle are copied in, so pip inside reaches
# the same indexes. Every mount is undone on exit, whether the command succeeded or not.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
root=${ORVANE_DEBIAN_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/orvane/debian-unstable}
packages=python3.14-dev,python3.14-venv,python3.15-dev,python3.15-venv,g++,make,python3.13-dev,python3.13-venv,python3.13-dbg,python3.14-dbg,python3.15-dbg,qemu-user

fail() { echo "debian_root.sh: $*" >&2; exit 1; }

case $root in /|"") fail "refusing to use '$root' as the Debian root" ;; esac

# Mounts left under the root by a run that was killed before its cleanup, innermost first.
release_stale_mounts() {
  local m
  awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
}

# The Debian archive named by the machine's apt sources (deb822 or one-line form), not its
# security archive.
find_mirror() {
  local files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list)
  local f
  for f in "${files[@]}"; do
    [ -r "$f" ] || continue
    grep -hoE '(URIs:[[:space:]]*|^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)(https?://[^[:space:]]+)' "$f" \
      | grep -oE 'https?://[^[:space:]]+' | grep -E '/debian/?$' | grep -v security | head -n 1
  done | head -n 1
}

make_root() {
  if [ -f "$root/.complete" ]; then add_missing_packages; return 0; fi
  [ "$(id -u)" -eq 0 ] || fail "making the Debian root needs root (debootstrap, chroot)"
  command -v debootstrap >/dev/null 2>&1 \
    || fail "debootstrap is not installed (tools/install_system_deps.sh installs it)"
  local mirror
  mirror=${ORVANE_DEBIAN_MIRROR:-$(find_mirror)}
  [ -n "$mirror" ] || fail "no Debian mirror found in the apt sources of this machine"
  release_stale_mounts
  # --one-file-system: never into a mount (a bound /dev or /proc) that is somehow still there.
  rm -rf --one-file-system "$root" && mkdir -p "$root"
  echo "making a Debian unstable root with CPython 3.14 and 3.15 in $root (once; from $mirror)" >&2
  if ! debootstrap --variant=minbase --include="$packages" unstable "$root" "$mirror" \
      >"$root.log" 2>&1; then
    fail "debootstrap from $mirror failed (mirror unreachable or packages missing; see $root.log)"
  fi
  touch "$root/.complete"
}

# A root made before an interpreter joined the list gets its packages once. (The mirror may serve
# a frozen snapshot whose Release file has expired; that is no reason to refuse its packages.)
add_missing_packages() {
  local p missing=()
  for p in ${packages//,/ }; do
    [ -e "$root/var/lib/dpkg/info/$p.list" ] || [ -e "$root/var/lib/dpkg/info/$p:amd64.list" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "adding ${missing[*]} to the Debian root" >&2
  cp -f /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c \
    "apt-get -o Acquire::Check-Valid-Until=false update -qq && \
     DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ${missing[*]} >/dev/null" \
    || fail "could not add ${missing[*]} to the Debian root"
}

# pip inside the root as on this machine: its configuration files, what they name that exists
# as a file (a constraints file), and the CA bundle.
copy_pip_setup() {
  local f
  for f in /etc/pip.conf /etc/xdg/pip/pip.conf /etc/xdg/pip/constraints.txt "$HOME/.config/pip/pip.conf" \
           "$HOME/.pip/pip.conf" /etc/ssl/certs/ca-certificates.crt "${PIP_CONSTRAINT:-}" \
           "${PIP_CERT:-}" "${SSL_CERT_FILE:-}" "${REQUESTS_CA_BUNDLE:-}"; do
    [ -n "$f" ] && [ -f "$f" ] || continue
    local dest=$root$f
    [[ $f == "$HOME"/* ]] && dest=$root/root${f#"$HOME"}
    mkdir -p "$(dirname "$dest")" && cp -f "$f" "$dest"
  done
  cp -f /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}

src_dir=/src-$(printf '%s' "$here" | sha256sum | cut -c1-12)

# The mounts are shared by every run in the root: each run holds a shared lock on .users for its
# whole length, and binds or releases them only under the exclusive .mounts lock, releasing them
# only when no other run holds .users.
bind_mounts() {
  exec 7>"$root/.mounts" 8>"$root/.users"
  flock 7
  flock -s 8
  if ! awk -v p="$root/proc" '$2 == p { found = 1 } END { exit !found }' /proc/mounts; then
    release_stale_mounts
    local m
    for m in proc dev; do
      mkdir -p "$root/$m"
      mount --bind "/$m" "$root/$m"
    done
  fi
  flock -u 7
}

# Called on exit. Under .mounts no run can join; the shared lock turns exclusive only when this
# run is the last (a failed attempt drops this run's own lock, which it no longer needs).
release_mounts() {
  flock 7
  if flock -n -x 8; then release_stale_mounts; fi
  flock -u 8
  flock -u 7
}

run_in_root() {
  make_root
  copy_pip_setup
  # This checkout's runs, one at a time.
  exec 9>"$root$src_dir.lock"
  flock 9
  trap release_mounts EXIT INT TERM
  bind_mounts
  # The source tree as it is now (tracked and new files, without build output), into its copy;
  # the root's own build directories there are kept between runs.
  mkdir -p "$root$src_dir"
  find "$root$src_dir" -mindepth 1 -maxdepth 1 ! -name .venv ! -name build ! -name dist -exec rm -rf {} +
  # Other test chains write into the tree meanwhile (pytest's and hypothesis's caches): a file
  # that changed while it was read is tar's status 1, not a failure.
  (cd "$here" && { tar --exclude=./.git --exclude=./.venv --exclude=./build --exclude=./dist \
    --exclude='*.egg-info' --exclude=__pycache__ --exclude=.pytest_cache --exclude=./.hypothesis \
    --warning=no-file-changed -cf - . || [ $? -eq 1 ]; }) \
    | tar -C "$root$src_dir" -xf -
  local env_pass=()
  local v
  for v in $(compgen -e); do
    case $v in PIP_*|ORVANE_*|SSL_CERT_FILE|REQUESTS_CA_BUNDLE|HTTP_PROXY|HTTPS_PROXY|http_proxy|https_proxy|NO_PROXY|no_proxy)
      env_pass+=("$v=${!v}") ;;
    esac
  done
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "${env_pass[@]}" /bin/bash -c "cd $src_dir && $*"
}

case "${1:-}" in
  path) make_root; echo "$root" ;;
  src) make_root; echo "$root$src_dir" ;;
  run) shift; [ $# -gt 0 ] || fail "run needs a command"; run_in_root "$*" ;;
  *) fail "usage: tools/debian_root.sh path | src | run COMMAND..." ;;
esac
