'use strict';
// The Debian 13 root of the Wayland key suite: KWin's own compositor run
// headless (kwin_wayland --virtual), the desktop portal with its KDE 6
// backend and kglobalacceld, and what builds a client of KWin's fake-input
// protocol. Built by test/harness/debian-root.sh and kept in the cache.

const { debianRoot } = require('./debian-root');

const kwinRoot = debianRoot({
  name: 'kwin-trixie',
  label: 'Debian 13 root with kwin_wayland',
  suite: 'trixie',
  packages:
    'kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde kglobalacceld qt6-wayland dbus-daemon dbus-bin ' +
    'plasma-wayland-protocols libwayland-dev libwayland-bin gcc libc6-dev pkg-config libpulse0',
  check: 'kwin_wayland --version',
});

module.exports = kwinRoot;

if (require.main === module) kwinRoot.main();
