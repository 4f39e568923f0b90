'use strict';
// Starts a real web server on a free loopback port in front of a throwaway
// site folder laid out by scripts/make-site: lighttpd exactly as
// scripts/serve deploys it, or another server (servers.test.js).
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

// A server's program on PATH or in the system folders where Debian puts them.
function FindProgram(name) {
  const dirs = (process.env.PATH || '').split(':').concat(['/usr/sbin', '/usr/local/sbin']);
  for (const dir of dirs) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error(`${name} not found; run scripts/install-deps`);
}

function RequiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the CTest registration passes it)`);
  return value;
}

// A port the kernel never hands out as a connection's own: the ephemeral
// range (port 0's pick) is also where every client of a loaded machine gets
// its source ports, so a server started there may find its port taken.
function PortsBelowEphemeral() {
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'latin1').split(/\s+/)[0]);
    if (low > 11000) return [10000, low];
  } catch {}
  return [10000, 32768];
}

function FreePort() {
  const [from, to] = PortsBelowEphemeral();
  const Try = (left) => new Promise((resolve, reject) => {
    const port = from + Math.floor(Math.random() * (to - from));
    const probe = net.createServer();
    probe.once('error', (err) => (left > 0 ? Try(left - 1).then(resolve, reject) : reject(err)));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(port)));
  });
  return Try(100);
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

// A throwaway site folder laid out by scripts/make-site for a free port.
async function LayOutSite(prefix = 'quilmaro-site-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // Servers started as root run the program as another user.
  fs.chmodSync(dir, 0o755);
  const port = await FreePort();
  execFileSync(path.join(root, 'scripts', 'make-site'),
    ['--exe', RequiredEnv('QUILMARO_EXE'), '--import', RequiredEnv('QUILMARO_IMPORT'),
     '--port', String(port), dir],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return {
    port,
    dir,
    cgi: path.join(dir, 'htdocs', 'cgi-bin', 'quilmaro'),
    db: path.join(dir, 'data', 'ssc.db'),
    host: `127.0.0.1:${port}`,
    formUrl: `http://127.0.0.1:${port}${programPath}`,
    Fetch: (options) => Fetch(port, options),
  };
}

// A server process in a process group of its own: a server signals its
// whole group on shutdown, which must not include this test process.
function SpawnServer(program, args, env = process.env) {
  return spawn(program, args, { detached: true, env, stdio: ['ignore', 'inherit', 'inherit'] });
}

// Waits until the site's server processes (from SpawnServer) answer, and
// gives the site its Stop.
async function Serve(site, name, processes) {
  const running = new Set(processes);
  const gone = processes.map((p) => new Promise((resolve) => p.once('exit', (code, signal) => {
    running.delete(p);
    p.exitedWith = { code, signal };
    resolve();
  })));
  const errorLog = () => {
    try { return fs.readFileSync(path.join(site.dir, 'error.log'), 'utf8'); } catch { return ''; }
  };
  const killAll = (signal) => {
    for (const p of running) try { process.kill(-p.pid, signal); } catch {}
  };

  let stopped = false;
  site.Stop = async () => {
    if (stopped) return;
    stopped = true;
    killAll('SIGTERM');
    await Promise.race([Promise.all(gone), Sleep(5000)]);
    killAll('SIGKILL');
    fs.rmSync(site.dir, { recursive: true, force: true });
  };
  process.once('exit', () => killAll('SIGKILL'));

  for (let waited = 0; ; waited += 50) {
    const dead = processes.find((p) => !running.has(p));
    if (dead) {
      const log = errorLog();
      await site.Stop();
      throw new Error(`${name} exited (${JSON.stringify(dead.exitedWith)}) before answering\n${log}`);
    }
    try {
      await Fetch(site.port, { path: '/ssocial/' });
      return site;
    } catch (err) {
      if (waited >= 10000) {
        await site.Stop();
        throw new Error(`${name} did not answer on port ${site.port}: ${err.message}`);
      }
      await Sleep(50);
    }
  }
}

// lighttpd with the configuration scripts/serve deploys.
async function StartSite() {
  const site = await LayOutSite();
  const lighttpd = process.env.LIGHTTPD || FindProgram('lighttpd');
  const server = SpawnServer(lighttpd, ['-D', '-f', path.join(site.dir, 'lighttpd.conf')]);
  return Serve(site, 'lighttpd', [server]);
}

// The bytes of a text in Windows-1252. Every accented letter the pages use
// lies in U+00A0..U+00FF, where that code page and Latin-1 agree.
function Cp1252(text) {
  if (/[^\x00-\x7f\xa0-\xff]/.test(text)) throw new Error(`not a Latin-1 text: ${text}`);
  return Buffer.from(text, 'latin1');
}

module.exports = { StartSite, LayOutSite, SpawnServer, Serve, FindProgram, Cp1252, Sleep, programPath };
