#!/bin/sh
# A Debian root in ROOT: a minbase debootstrap of SUITE with PACKAGES, kept
# between runs. Built again when its marker (written last) is missing or
# names another recipe, or when CHECK, a shell command run inside it, fails;
# what CHECK prints shows in the last line. Needs root. Run under flock(1)
# so that two runs do not build it at once.
#   debian-root.sh ROOT SUITE PACKAGES CHECK [MIRROR]
# Every step that mounts (debootstrap's own, and the checks) runs in a mount
# and PID namespace of its own: when it ends, or is killed, its mounts and
# processes go with it, and a deletion of the root never reaches the host.
set -eu
root=$1
suite=$2
packages=$3
check=$4
mirror=${5:-http://deb.debian.org/debian}
recipe="$suite minbase; $packages"
marker=.volknob-root
name=$(basename "$root")

# Runs a command in ROOT with /proc and /dev, in a namespace of its own.
inside() {
  dir=$1
  shift
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare --mount --pid --fork --kill-child --propagation private \
    sh -c 'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' "$dir" "$@"
}

working() {
  [ -f "$1/$marker" ] && [ "$(cat "$1/$marker")" = "$recipe" ] && inside "$1" sh -c "$check" >/dev/null 2>&1
}

# Nothing may stay mounted below a root that is deleted: a mount made in
# the host's namespace by hand, or by an older run, goes first.
unmount_below() {
  awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r mount; do umount -l "$mount"; done
}

remove() {
  unmount_below "$1"
  rm -rf --one-file-system "$1"
}

if working "$root"; then
  echo "$name: $root is ready ($(inside "$root" sh -c "$check" 2>/dev/null))"
  exit 0
fi

echo "$name: building $root from $mirror"
remove "$root"
remove "$root.new"
mkdir -p "$(dirname "$root")"
unshare --mount --propagation private debootstrap --variant=minbase "$suite" "$root.new" "$mirror" >"$root.new.log" 2>&1 ||
  { tail -20 "$root.new.log"; exit 1; }
cp /etc/resolv.conf "$root.new/etc/resolv.conf"
# shellcheck disable=SC2086 # one word per package
inside "$root.new" sh -c 'apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null &&
  apt-get clean && rm -rf /var/lib/apt/lists/*' sh $packages
echo "$recipe" >"$root.new/$marker"
working "$root.new" || { echo "$name: the check fails in the new root: $check"; exit 1; }
mv "$root.new" "$root"
rm -f "$root.new.log"
echo "$name: $root is ready ($(inside "$root" sh -c "$check" 2>/dev/null))"
