'use strict';
// The program as a persistent FastCGI application behind real servers, each
// configured with its shipped deploy/*/quilmaro-fastcgi.conf: lighttpd
// spawning it itself (bin-path), lighttpd and Apache (mod_proxy_fcgi) in
// front of a pool that spawn-fcgi -F starts on one socket, and nginx in front
// of the pool of the shipped systemd service (run by spawn-fcgi in place of
// the socket unit). Every page must be the bytes the program writes when
// run directly as a CGI program; a failing request, a client that goes away
// and a crashed process must leave the pool answering the same bytes.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { LayOutSite, FindProgram, SpawnServer, Serve, programPath } = require('./site.js');
const { Snippet, SpawnApache, SpawnNginx, DirectRun } = require('./own_server.js');

const root = path.resolve(__dirname, '..', '..');
const Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());

const Config = (server, site, replacements) =>
  Snippet(server, 'quilmaro-fastcgi.conf', site, replacements);

// The lighttpd configuration's other variant, as its comments tell an
// administrator to make it: the block BEGIN `off` .. END commented out, the
// block BEGIN `on` .. END uncommented.
function Variant(text, off, on) {
  let block = null;
  return text.split('\n').map((line) => {
    const mark = /^# (BEGIN|END) (\w+)$/.exec(line);
    if (mark) {
      block = mark[1] === 'BEGIN' ? mark[2] : null;
      return line;
    }
    if (block === off && line.trim()) return `#${line}`;
    if (block === on) return line.replace(/^#/, '');
    return line;
  }).join('\n');
}

// The program's processes of a site, by the path they were started as.
function ProgramPids(site) {
  const exe = path.join(site.cgi, 'quilmaro.exe');
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv0 = fs.readFileSync(`/proc/${entry}/cmdline`, 'latin1').split('\0')[0];
      if (argv0 === exe) pids.push(Number(entry));
    } catch {}
  }
  return pids.sort((a, b) => a - b);
}

async function WaitFor(what, check, ms = 10000) {
  for (let waited = 0; ; waited += 50) {
    const value = await check();
    if (value) return value;
    if (waited >= ms) throw new Error(`timed out waiting for ${what}`);
    await Sleep(50);
  }
}

// What the pool's processes are given, as by the service: the database, for
// which each confines itself when it starts; the web server passes the other
// values.
const PoolEnvironment = (site) => ({ PATH: process.env.PATH, QUILMARO_DB: site.db });

// A pool of `count` processes on one socket, started by spawn-fcgi, which
// exits once they run; the pool is stopped with the site.
function SpawnPool(site, socket, count) {
  const pidFile = path.join(site.dir, 'pool.pid');
  execFileSync(FindProgram('spawn-fcgi'),
    ['-s', socket, '-M', '0666', '-d', site.cgi, '-F', String(count), '-P', pidFile,
     '--', path.join(site.cgi, 'quilmaro.exe')],
    { env: PoolEnvironment(site), stdio: ['ignore', 'ignore', 'inherit'] });
  const pids = fs.readFileSync(pidFile, 'utf8').split(/\s+/).filter(Boolean).map(Number);
  assert.equal(pids.length, count, 'spawn-fcgi wrote a PID per process');
  site.pool = pids;
  return pids;
}

// The shipped quilmaro-fastcgi.service run where systemd is absent: its
// command, working folder and environment, with the listening socket as
// standard input from spawn-fcgi -n, which holds it as the socket unit does.
function ServicePool(site, socket, count) {
  const unit = fs.readFileSync(path.join(root, 'deploy', 'systemd', 'quilmaro-fastcgi.service'), 'utf8')
    .replaceAll('@UNIT_WORKING_DIR@', site.cgi).replaceAll('@CGI_DIR@', site.cgi)
    .replaceAll('@UNIT_DB@', site.db).replaceAll('@STATUS_DIR@', 'quilmaro-status')
    .replaceAll('@SOCKET_UNIT@', 'quilmaro-fastcgi.socket');
  const settings = (key) => [...unit.matchAll(new RegExp(`^${key}=(.*)$`, 'gm'))].map((m) => m[1]);
  assert.deepEqual(settings('StandardInput'), ['socket']);
  const env = { PATH: process.env.PATH };
  for (const setting of settings('Environment')) {
    const [, name, value] = /^(\w+)=(.*)$/.exec(setting);
    env[name] = value;
  }
  env.QUILMARO_FASTCGI_PROCESSES = String(count);
  const [command] = settings('ExecStart');
  const argv = command.split(/\s+/).map((word) => word.replace(/^\$\{(\w+)\}$/, (_, name) => env[name]));
  const [dir] = settings('WorkingDirectory');
  return SpawnServer(FindProgram('spawn-fcgi'),
    ['-n', '-s', socket, '-M', '0666', '-d', dir, '--', ...argv], env);
}

const Nginx = (site, socket) => SpawnNginx(site,
  Config('nginx', site, { 'unix:/run/quilmaro/quilmaro.sock': `unix:${socket}` }), 2);

const Apache = (site, socket) => SpawnApache(site, ['proxy', 'proxy_fcgi'],
  [Config('apache', site, { 'unix:/run/quilmaro/quilmaro.sock': `unix:${socket}` })]);

function Lighttpd(site, text) {
  const conf = path.join(site.dir, 'lighttpd-fastcgi.conf');
  fs.writeFileSync(conf, text);
  return SpawnServer(process.env.LIGHTTPD || FindProgram('lighttpd'), ['-D', '-f', conf]);
}

// Each setup starts its servers and says how many program processes serve
// and who restarts one that dies (null: nobody here; systemd in production).
const setups = {
  'lighttpd spawning the program (bin-path)': {
    processes: 2,
    restarts: 'lighttpd',
    start: (site) => [Lighttpd(site, Config('lighttpd', site, { '@PROCS@': '2' }))],
  },
  'lighttpd with a pool of spawn-fcgi -F 3 on one socket': {
    processes: 3,
    restarts: null,
    start: (site) => {
      const socket = path.join(site.dir, 'pool.sock');
      SpawnPool(site, socket, 3);
      const text = Variant(Config('lighttpd', site, { '@PROCS@': '1' }), 'spawned', 'pool')
        .replaceAll('/run/quilmaro/quilmaro.sock', socket);
      return [Lighttpd(site, text)];
    },
  },
  'nginx with fastcgi_pass to the pool of the systemd service': {
    processes: 2,
    restarts: 'multiwatch',
    start: (site) => {
      const socket = path.join(site.dir, 'pool.sock');
      return [ServicePool(site, socket, 2), Nginx(site, socket)];
    },
  },
  'Apache mod_proxy_fcgi with a pool of spawn-fcgi -F 2': {
    processes: 2,
    restarts: null,
    start: (site) => {
      const socket = path.join(site.dir, 'pool.sock');
      SpawnPool(site, socket, 2);
      return [Apache(site, socket)];
    },
  },
};

const post = (body) => ({
  method: 'POST', body,
  headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
});
const form = { REQUEST_METHOD: 'POST', CONTENT_TYPE: 'application/x-www-form-urlencoded' };
// [what, HTTP request, CGI variables of the direct run, body]
const cases = [
  ['the form', {}, { REQUEST_METHOD: 'GET' }],
  ...['123456', '234567', '345678', '567890', '666666'].map((id) => [
    `the report of ${id}`, post(`Matricula=${id}`), form, `Matricula=${id}`]),
  ['the notice of an unknown option', { path: `${programPath}/otra` },
    { REQUEST_METHOD: 'GET', PATH_INFO: '/otra' }],
  ['the notice of another method', { method: 'DELETE' }, { REQUEST_METHOD: 'DELETE' }],
  ['the internal error page', { path: `${programPath}?Matricula=%zz` },
    { REQUEST_METHOD: 'GET', QUERY_STRING: 'Matricula=%zz' }],
];
const failing = cases.find(([what]) => what === 'the internal error page');

for (const [name, setup] of Object.entries(setups)) {
  describe(`behind ${name}`, () => {
    let site;
    const expected = new Map();
    before(async () => {
      site = await LayOutSite('quilmaro-fcgi-');
      const stopPool = () => { for (const pid of site.pool || []) try { process.kill(pid, 'SIGKILL'); } catch {} };
      process.once('exit', stopPool);
      try {
        await Serve(site, name, setup.start(site));
      } catch (err) {
        stopPool();
        throw err;
      }
      const stop = site.Stop;
      site.Stop = async () => {
        for (const pid of site.pool || []) try { process.kill(pid, 'SIGTERM'); } catch {}
        await stop();
      };
      for (const [what, , env, body] of cases) {
        const direct = DirectRun(site, env, body);
        assert.ok(direct.status <= 2, `${what}: the direct run ended with ${direct.status}`);
        expected.set(what, direct.page);
      }
      await WaitFor(`${setup.processes} program processes`,
        () => ProgramPids(site).length === setup.processes);
    });
    after(async () => { if (site) await site.Stop(); });

    async function Check(what, request) {
      const res = await site.Fetch(request);
      assert.equal(res.status, 200, `${what}: ${res.body.toString('latin1')}`);
      assert.match(res.headers['content-type'] || '', /^text\/html; charset=windows-1252$/i);
      assert.ok(res.body.equals(expected.get(what)),
        `${what}: the served page differs from the direct run\n${res.body.toString('latin1')}`);
    }
    const CheckAll = async (times = 1) => {
      for (let i = 0; i < times; ++i)
        for (const [what, request] of cases) await Check(what, request);
    };

    test('serves every page as the program writes it as a CGI program', async () => {
      const pids = ProgramPids(site);
      await CheckAll();
      assert.deepEqual(ProgramPids(site), pids, 'no process ended or was started');
    });

    test('answers as before after failing requests, on the same processes', async () => {
      const pids = ProgramPids(site);
      for (let i = 0; i < 2 * setup.processes; ++i) await Check(failing[0], failing[1]);
      await CheckAll(2);
      // Several at once reach several processes of the pool.
      await Promise.all(cases.flatMap(([what, request]) =>
        [Check(what, request), Check(failing[0], failing[1])]));
      assert.deepEqual(ProgramPids(site), pids, 'no process ended or was started');
    });

    test('survives clients that go away', async () => {
      const pids = ProgramPids(site);
      const GoAway = (head, body, ms) => new Promise((resolve) => {
        const socket = net.connect(site.port, '127.0.0.1', () => {
          socket.write(head + body);
          setTimeout(() => { socket.destroy(); resolve(); }, ms).unref();
        });
        socket.on('error', resolve);
      });
      const head = (length) => `POST ${programPath} HTTP/1.1\r\nHost: ${site.host}\r\n` +
        `Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ${length}\r\n\r\n`;
      for (let i = 0; i < setup.processes; ++i) {
        await GoAway(head(16), 'Matricula=123456', 0);   // before the answer
        await GoAway(head(16), 'Matricula=12', 100);     // in the middle of the body
        await GoAway(head(1 << 20), 'Matricula=123456&x=', 100);
      }
      await Sleep(200);
      await CheckAll();
      assert.deepEqual(ProgramPids(site), pids, 'no process ended or was started');
    });

    if (setup.restarts) {
      test(`a crashed process is started anew by ${setup.restarts}`, async () => {
        const before = ProgramPids(site);
        process.kill(before[0], 'SIGKILL');
        await WaitFor('a new process in place of the crashed one', () => {
          const now = ProgramPids(site);
          return now.length === setup.processes && !now.includes(before[0]);
        });
        // The server may take a moment to find the new process ready.
        await WaitFor('the pages of the pool', async () => {
          try { await CheckAll(); return true; } catch { return false; }
        });
        await CheckAll(2);
      });
    }

    test('keeps the program\'s data files to itself', async () => {
      for (const file of ['arriba.html', 'abajo.html', 'quilmaro-access.so']) {
        const res = await site.Fetch({ path: `/cgi-bin/quilmaro/${file}` });
        assert.ok(res.status === 403 || res.status === 404, `${file}: ${res.status}`);
        assert.ok(!res.body.includes('Content-Type: text/html'), `${file} was served`);
      }
    });
  });
}
