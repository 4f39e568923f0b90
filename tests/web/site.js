'use strict';
// Starts a real lighttpd on a free loopback port in front of a throwaway site
// folder laid out by scripts/make-site, exactly as scripts/serve deploys it.
// The program and the importer come from the build through QUILMARO_EXE and
// QUILMARO_IMPORT.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const programPath = '/cgi-bin/quilmaro/quilmaro.exe';

function FindLighttpd() {
  if (process.env.LIGHTTPD) return process.env.LIGHTTPD;
  const dirs = (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/local/sbin']);
  for (const dir of dirs) {
    const candidate = path.join(dir || '.', 'lighttpd');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error('lighttpd not found; run scripts/install-deps');
}

function RequiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration passes it)`);
  return value;
}

function FreePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// One HTTP exchange; the body stays raw bytes so code-page checks are exact.
function Fetch(port, { method = 'GET', path: target = programPath, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: target, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A pause that does not keep the process alive on its own.
function Sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

async function StartSite() {
  const lighttpd = FindLighttpd();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quilmaro-site-'));
  const port = await FreePort();
  execFileSync(path.join(root, 'scripts', 'make-site'),
    ['--exe', RequiredEnv('QUILMARO_EXE'), '--import', RequiredEnv('QUILMARO_IMPORT'),
     '--port', String(port), dir],
    { stdio: ['ignore', 'pipe', 'inherit'] });

  // Its own process group: with several workers the lighttpd master signals
  // its whole group on shutdown, which must not include this test process.
  const server = spawn(lighttpd, ['-D', '-f', path.join(dir, 'lighttpd.conf')],
    { detached: true, stdio: ['ignore', 'inherit', 'inherit'] });
  let exited = null;
  const gone = new Promise((resolve) => server.once('exit', (code, signal) => {
    exited = { code, signal };
    resolve();
  }));
  const errorLog = () => {
    try { return fs.readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch { return ''; }
  };

  let stopped = false;
  async function Stop() {
    if (stopped) return;
    stopped = true;
    if (exited === null) {
      try { process.kill(-server.pid, 'SIGTERM'); } catch {}
      await Promise.race([gone, Sleep(5000)]);
      if (exited === null) try { process.kill(-server.pid, 'SIGKILL'); } catch {}
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.once('exit', () => {
    if (exited === null) try { process.kill(-server.pid, 'SIGKILL'); } catch {}
  });

  for (let waited = 0; ; waited += 50) {
    if (exited !== null) {
      const log = errorLog();
      await Stop();
      throw new Error(`lighttpd exited (${JSON.stringify(exited)}) before answering\n${log}`);
    }
    try {
      await Fetch(port, { path: '/ssocial/' });
      break;
    } catch (err) {
      if (waited >= 10000) {
        await Stop();
        throw new Error(`lighttpd did not answer on port ${port}: ${err.message}`);
      }
      await Sleep(50);
    }
  }

  return {
    port,
    dir,
    host: `127.0.0.1:${port}`,
    formUrl: `http://127.0.0.1:${port}${programPath}`,
    Fetch: (options) => Fetch(port, options),
    Stop,
  };
}

// The bytes of a text in Windows-1252. Every accented letter the pages use
// lies in U+00A0..U+00FF, where that code page and Latin-1 agree.
function Cp1252(text) {
  if (/[^\x00-\x7f\xa0-\xff]/.test(text)) throw new Error(`not a Latin-1 text: ${text}`);
  return Buffer.from(text, 'latin1');
}

module.exports = { StartSite, Cp1252, programPath };
