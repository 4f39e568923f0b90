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

// Headless Chromium. launch() gives every run a new, empty profile of its
// own and adds --no-sandbox itself.
function LaunchChromium() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: FindChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

module.exports = { FindChromium, LaunchChromium };
