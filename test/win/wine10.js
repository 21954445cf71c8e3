'use strict';
// Wine 10, from a Debian 13 root kept in /var/cache/volknob: node.exe 24 and
// 26 need VirtualAlloc2 placeholders, which the host's Wine 8 refuses. Wine's
// programs enter one session of the root (test/harness/debian-root.js), so
// one wineserver serves them all, and it goes with the session.
//   node test/win/wine10.js   builds the root when it is missing or broken

const { debianRoot } = require('../harness/debian-root');

const wine10 = debianRoot({
  name: 'wine10-trixie',
  label: 'Debian 13 root for Wine 10',
  suite: 'trixie',
  packages: 'wine wine64 libpulse0',
  // Wine 10 answers with its version only when its loader starts.
  check: "wine --version | grep '^wine-10\\.'",
});

module.exports = { unavailable: wine10.unavailable, openSession: () => wine10.openSession() };

if (require.main === module) wine10.main();
