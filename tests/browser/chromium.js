'use strict';
// Debian's Chromium for the browser tests: CHROMIUM, or the first on PATH.

const fs = require('node:fs');
const path = require('node:path');

function FindChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/bin'])) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error('chromium not found; run scripts/install-deps or set CHROMIUM');
}

module.exports = { FindChromium };
