'use strict';
// The login bound to the student ID (QUILMARO_LOGIN) behind each real server
// with Basic authentication against a password file, as deploy/README.md
// shows it, in CGI and in FastCGI mode: the own ID gives today's report to
// the byte, another ID the notice with nothing of that student, a login the
// pattern does not match the login notice, and no credentials the server's
// own 401. The same server without its authentication (the setting alone)
// gives the login notice. The program's lines land in the server's error log
// (or the pool's), and the shipped fail2ban filter finds in them the lookups
// it bans for, and no other.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { LayOutSite, FindProgram, SpawnServer, Serve, Cp1252, programPath } = require('./site.js');
const { Snippet, SpawnApache, SpawnNginx, SpawnNginxFcgiwrap, DirectRun } = require('./own_server.js');

const root = path.resolve(__dirname, '..', '..');
const Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());
const pattern = '^([0-9]{6})$';
const password = 'clave-de-prueba';
// Who may log in: two students and a member of staff, whose login is no ID.
const users = ['123456', '999999', 'profesor'];

function WritePasswordFile(site) {
  const lines = users.map((user) =>
    `${user}:${execFileSync('openssl', ['passwd', '-apr1', password], { encoding: 'utf8' }).trim()}`);
  const file = path.join(site.dir, 'htpasswd');
  fs.writeFileSync(file, lines.join('\n') + '\n');
  fs.chmodSync(file, 0o644);  // read by servers' workers started as root
  return file;
}

// The program on one socket by spawn-fcgi -n, which holds it as the socket
// unit does, its standard error a file, as a FastCGI process's lines land in
// a breakagelog (the journal stamps them alike, but for the time).
function SpawnPool(site, socket) {
  const log = fs.openSync(path.join(site.dir, 'pool.log'), 'a');
  const pool = spawn(FindProgram('spawn-fcgi'),
    ['-n', '-s', socket, '-M', '0666', '-d', site.cgi, '--', path.join(site.cgi, 'quilmaro.exe')],
    { detached: true, env: { PATH: process.env.PATH, QUILMARO_DB: site.db },
      stdio: ['ignore', 'ignore', log] });
  fs.closeSync(log);
  return pool;
}

const lighttpdAuth = (site) => [
  'auth.backend = "htpasswd"',
  `auth.backend.htpasswd.userfile = "${site.dir}/htpasswd"`,
  'auth.require = ( "/cgi-bin/quilmaro/" => (',
  '  "method" => "basic", "realm" => "Servicio Social", "require" => "valid-user" ) )',
].join('\n');
// As the packaged snippets set it: the program's standard error (the
// development site's configuration sets it already).
const Breakagelog = (site, text) => /^server\.breakagelog\b/m.test(text)
  ? text : `${text}\nserver.breakagelog = "${site.dir}/breakage.log"\n`;
const WithAuthModules = (text) =>
  text.replace('server.modules = ( ', 'server.modules = ( "mod_auth", "mod_authn_file", ');

const apacheAuth = (site) => [
  '<Location "/cgi-bin/quilmaro/">',
  '    AuthType Basic',
  '    AuthName "Servicio Social"',
  `    AuthUserFile "${site.dir}/htpasswd"`,
  '    Require valid-user',
  '</Location>',
].join('\n');
// The login set beside the administrator in each Apache snippet.
const apacheLogin = {
  'SetEnv QUILMARO_ADMIN "webmaster@localhost"':
    `SetEnv QUILMARO_ADMIN "webmaster@localhost"\n    SetEnv QUILMARO_LOGIN "${pattern}"`,
};
const apacheModules = ['auth_basic', 'authn_core', 'authn_file', 'authz_user'];

// lighttpd with the configuration text, the login in the first block that
// names the administrator (with bin-path, the spawned processes'
// environment), the authentication when asked for.
function Lighttpd(site, auth, name, text, indent) {
  text = text.replace('"QUILMARO_ADMIN" => "webmaster@localhost",',
    `"QUILMARO_ADMIN" => "webmaster@localhost",\n${indent}"QUILMARO_LOGIN" => "${pattern}",`);
  if (auth) text = `${WithAuthModules(text)}\n${lighttpdAuth(site)}\n`;
  const conf = path.join(site.dir, name);
  fs.writeFileSync(conf, Breakagelog(site, text));
  return [SpawnServer(process.env.LIGHTTPD || FindProgram('lighttpd'), ['-D', '-f', conf])];
}

// nginx cannot write a "$" in a parameter's value: the pattern comes from a
// geo block, whose values are taken as they are written.
const nginxLogin = `geo $quilmaro_login { default "${pattern}"; }`;
const nginxAuth = (site, auth) => (text) => text.replace(/^(\s*)fastcgi_param QUILMARO_ADMIN.*$/m,
  (line, indent) => `${line}\n${indent}fastcgi_param QUILMARO_LOGIN $quilmaro_login;` +
    (auth ? `\n${indent}auth_basic "Servicio Social";\n${indent}auth_basic_user_file ${site.dir}/htpasswd;` : ''));

// Each setup starts its servers, with the authentication or without it, and
// names the file where the program's lines land.
const setups = {
  'lighttpd, CGI (mod_auth)': {
    log: 'breakage.log',
    start: (site, auth) => Lighttpd(site, auth, 'lighttpd-login.conf',
      fs.readFileSync(path.join(site.dir, 'lighttpd.conf'), 'utf8'), '  '),
  },
  'lighttpd, FastCGI (bin-path, mod_auth)': {
    log: 'breakage.log',
    start: (site, auth) => Lighttpd(site, auth, 'lighttpd-fastcgi.conf',
      Snippet('lighttpd', 'quilmaro-fastcgi.conf', site, { '@PROCS@': '2' }), '      '),
  },
  'Apache, CGI (mod_cgid, a password file)': {
    log: 'error.log',
    start: (site, auth) => [SpawnApache(site, ['cgid', ...apacheModules], [
      `ScriptSock ${site.dir}/cgid.sock`,
      Snippet('apache', 'quilmaro.conf', site, {
        ...apacheLogin,
      }),
      auth ? apacheAuth(site) : '',
    ])],
  },
  'Apache, FastCGI (mod_proxy_fcgi, a password file)': {
    log: 'pool.log',
    start: (site, auth) => {
      const socket = path.join(site.dir, 'pool.sock');
      return [SpawnPool(site, socket), SpawnApache(site, ['proxy', 'proxy_fcgi', ...apacheModules], [
        Snippet('apache', 'quilmaro-fastcgi.conf', site, {
          'unix:/run/quilmaro/quilmaro.sock': `unix:${socket}`,
          ...apacheLogin,
        }),
        auth ? apacheAuth(site) : '',
      ])];
    },
  },
  'nginx, CGI (fcgiwrap, auth_basic)': {
    log: 'error.log',
    start: (site, auth) => {
      // -f, as Debian's fcgiwrap.service starts it: the program's standard
      // error goes to nginx, which logs it with the client.
      return SpawnNginxFcgiwrap(site, ['-f'], (snippet) =>
        `${nginxLogin}\n${nginxAuth(site, auth)(snippet)}`);
    },
  },
  'nginx, FastCGI (a pool, auth_basic)': {
    log: 'pool.log',
    start: (site, auth) => {
      const socket = path.join(site.dir, 'pool.sock');
      const pool = SpawnPool(site, socket);
      const server = nginxAuth(site, auth)(Snippet('nginx', 'quilmaro-fastcgi.conf', site,
        { 'unix:/run/quilmaro/quilmaro.sock': `unix:${socket}` }));
      return [pool, SpawnNginx(site, `${nginxLogin}\n${server}`)];
    },
  },
};

const Basic = (user) => `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
function Post(id, user) {
  const body = `Matricula=${id}`;
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length };
  if (user) headers.Authorization = Basic(user);
  return { method: 'POST', body, headers };
}
const form = { REQUEST_METHOD: 'POST', CONTENT_TYPE: 'application/x-www-form-urlencoded' };
const bound = (user) => ({ ...form, QUILMARO_LOGIN: pattern, REMOTE_USER: user });

// The name on a report, as the page writes it.
function NameOn(page) {
  const match = /Nombre: ([^,]+),/.exec(page.toString('latin1'));
  assert.ok(match, 'a report names its student');
  return match[1];
}

const lookupLine = /quilmaro\.exe: lookup /;
function LookupLines(site, file) {
  let text = '';
  try { text = fs.readFileSync(path.join(site.dir, file), 'latin1'); } catch {}
  return text.split('\n').filter((line) => lookupLine.test(line));
}

// fail2ban-regex on a log with the shipped filter: the addresses it finds.
function Banned(logFile) {
  const out = execFileSync(FindProgram('fail2ban-regex'),
    ['--print-all-matched', '-v', logFile, path.join(root, 'deploy', 'fail2ban', 'quilmaro.filter.conf')],
    { encoding: 'utf8' });
  const matched = /^Lines: \d+ lines, \d+ ignored, (\d+) matched/m.exec(out);
  assert.ok(matched, out);
  return { count: Number(matched[1]), out };
}

for (const [name, setup] of Object.entries(setups)) {
  describe(`behind ${name}`, () => {
    let site;
    let open;  // the same server without its authentication
    const Start = async (auth) => {
      const s = await LayOutSite('quilmaro-login-');
      WritePasswordFile(s);
      await Serve(s, name, setup.start(s, auth));
      await s.ready;
      return s;
    };
    before(async () => {
      site = await Start(true);
      open = await Start(false);
    });
    after(async () => {
      if (site) await site.Stop();
      if (open) await open.Stop();
    });

    test('the own ID gives today\'s report to the byte', async () => {
      const res = await site.Fetch(Post('123456', '123456'));
      assert.equal(res.status, 200, res.body.toString('latin1'));
      const today = DirectRun(site, form, 'Matricula=123456');
      assert.ok(res.body.equals(today.page), res.body.toString('latin1'));
    });

    test('another ID gives the notice and nothing of that student', async () => {
      const other = NameOn(DirectRun(site, form, 'Matricula=234567').page);
      const res = await site.Fetch(Post('234567', '123456'));
      assert.equal(res.status, 200);
      assert.ok(res.body.includes(Cp1252('Sólo puede consultar sus propias horas')));
      assert.ok(!res.body.includes(Cp1252(other)), `${other} came through`);
      assert.ok(!res.body.includes('horas en '), 'hours came through');
      assert.ok(res.body.equals(DirectRun(site, bound('123456'), 'Matricula=234567').page));
    });

    test('a login the pattern does not match gives the login notice', async () => {
      const res = await site.Fetch(Post('123456', 'profesor'));
      assert.equal(res.status, 200);
      assert.ok(res.body.includes(Cp1252('tiene que iniciar sesión')), res.body.toString('latin1'));
      assert.ok(res.body.equals(DirectRun(site, bound('profesor'), 'Matricula=123456').page));
      assert.ok(!res.body.includes('Nombre: '));
    });

    test('no credentials get the server\'s 401, and the form stays as it is', async () => {
      for (const request of [Post('123456'), {}]) {
        const res = await site.Fetch(request);
        assert.equal(res.status, 401);
        assert.ok(!res.body.includes('Nombre: '));
      }
      const res = await site.Fetch({ headers: { Authorization: Basic('123456') } });
      assert.equal(res.status, 200);
      assert.ok(res.body.equals(DirectRun(site, { REQUEST_METHOD: 'GET' }).page));
    });

    test('without the server\'s authentication, the login notice and its line', async () => {
      const res = await open.Fetch(Post('123456'));
      assert.equal(res.status, 200);
      assert.ok(res.body.includes(Cp1252('tiene que iniciar sesión')), res.body.toString('latin1'));
      assert.ok(!res.body.includes('Nombre: '));
      await Sleep(100);
      const lines = LookupLines(open, setup.log);
      assert.equal(lines.length, 1, lines.join('\n'));
      assert.match(lines[0], /lookup refused: no login .*the web server's authentication is missing/);
      assert.match(lines[0], /client:? 127\.0\.0\.1/);
      assert.equal(Banned(path.join(open.dir, setup.log)).count, 0, 'a missing login is no ban');
    });

    test('each lookup without a record leaves its line, which the filter finds', async () => {
      const before = LookupLines(site, setup.log).length;
      const requests = [Post('999999', '999999'), Post('234567', '123456'), Post('123456', 'profesor'),
        Post('123456', '123456')];
      for (const request of requests) assert.equal((await site.Fetch(request)).status, 200);
      await Sleep(100);
      const lines = LookupLines(site, setup.log).slice(before);
      // The unregistered ID, the other student's, the login that is no ID.
      assert.equal(lines.length, 3, lines.join('\n'));
      for (const line of lines) {
        assert.match(line, /client:? 127\.0\.0\.1/);
        for (const secret of ['123456', '234567', '999999', 'profesor', password])
          assert.ok(!line.includes(secret), `${secret} in ${line}`);
      }
      // Every line of the log so far: the refused lookups of the tests above
      // and these two.
      const all = LookupLines(site, setup.log);
      const expected = all.filter((line) => !/no login/.test(line)).length;
      assert.ok(expected >= 2);
      const { count, out } = Banned(path.join(site.dir, setup.log));
      assert.equal(count, expected, out);
      assert.match(out, /127\.0\.0\.1/);
    });
  });
}

// The FastCGI units write to the journal, whose systemd backend hands fail2ban
// "HOST IDENTIFIER[PID]: MESSAGE". The program's own lines with standard
// error a socket (as the journal's stream is; node's pipes are socket
// pairs), in that form under a date, must match; the missing login's not.
test('the filter finds the lines of the journal', () => {
  const cases = [['999999', '', true], ['234567', '123456', true], ['123456', 'profesor', false]];
  const lines = [];
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'quilmaro-journal-'));
  try {
    execFileSync(path.join(root, 'scripts', 'make-site'), ['--exe', process.env.QUILMARO_EXE,
      '--import', process.env.QUILMARO_IMPORT, '--port', '1', dir], { stdio: 'ignore' });
    const cgi = path.join(dir, 'htdocs', 'cgi-bin', 'quilmaro');
    for (const [id, user, banned] of cases) {
      const body = `Matricula=${id}`;
      const run = require('node:child_process').spawnSync(path.join(cgi, 'quilmaro.exe'), {
        cwd: cgi, input: body, stdio: ['pipe', 'ignore', 'pipe'], encoding: 'latin1',
        env: { ...form, GATEWAY_INTERFACE: 'CGI/1.1', SCRIPT_NAME: programPath,
          CONTENT_LENGTH: String(body.length), QUILMARO_HOST: 'example.edu',
          QUILMARO_DB: path.join(dir, 'data', 'ssc.db'), REMOTE_ADDR: '192.0.2.7',
          ...(user ? { QUILMARO_LOGIN: pattern, REMOTE_USER: user } : {}) },
      });
      assert.match(run.stderr, /^client 192\.0\.2\.7: quilmaro\.exe: lookup [^\n]*\n$/);
      lines.push({ line: `2027-01-02T14:00:0${lines.length} ssocial quilmaro-fastcgi[812]: ${run.stderr}`, banned });
    }
    const log = path.join(dir, 'journal.log');
    fs.writeFileSync(log, lines.map((l) => l.line).join(''));
    const { count, out } = Banned(log);
    assert.equal(count, lines.filter((l) => l.banned).length, out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
