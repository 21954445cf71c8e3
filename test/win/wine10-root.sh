#!/bin/sh
# A Debian 13 root with Wine 10 in ROOT, for the node.exe versions that Wine
# 8 cannot start. Kept between runs; built again when its marker (written
# last) is missing or names another recipe, or when Wine 10 does not answer
# inside it. Needs root. Run under flock(1) so that two runs do not build it
# at once.
#   wine10-root.sh ROOT [MIRROR]
# Every step that mounts (debootstrap's own, and the checks) runs in a mount
# and PID namespace of its own: when it ends, or is killed, its mounts and
# processes go with it, and a deletion of the root never reaches the host.
set -eu
root=$1
mirror=${2:-http://deb.debian.org/debian}
recipe='trixie minbase; wine wine64 libpulse0'
marker=.volknob-root

# Runs a command in ROOT with /proc and /dev, in a namespace of its own.
inside() {
  dir=$1
  shift
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare --mount --pid --fork --kill-child --propagation private \
    sh -c 'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' "$dir" "$@"
}

# Wine 10 answers with its version only when its loader starts.
working() {
  [ -f "$1/$marker" ] && [ "$(cat "$1/$marker")" = "$recipe" ] &&
    inside "$1" wine --version 2>/dev/null | grep -q '^wine-10\.'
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
  echo "wine10-root: $root is ready ($(inside "$root" wine --version 2>/dev/null))"
  exit 0
fi

echo "wine10-root: building $root from $mirror"
remove "$root"
remove "$root.new"
mkdir -p "$(dirname "$root")"
unshare --mount --propagation private debootstrap --variant=minbase trixie "$root.new" "$mirror" >"$root.new.log" 2>&1 ||
  { tail -20 "$root.new.log"; exit 1; }
cp /etc/resolv.conf "$root.new/etc/resolv.conf"
inside "$root.new" sh -c 'apt-get update -qq &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine wine64 libpulse0 >/dev/null &&
  apt-get clean'
echo "$recipe" >"$root.new/$marker"
working "$root.new" || { echo "wine10-root: Wine 10 does not start in the new root"; exit 1; }
mv "$root.new" "$root"
rm -f "$root.new.log"
echo "wine10-root: $root is ready ($(inside "$root" wine --version 2>/dev/null))"
