'use strict';
// Apache and nginx each in a server of its own in a site folder, with
// nothing but a shipped snippet of deploy/ and what it needs; and the program
// run directly, as a web server runs it, for the bytes a page must have.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { FindProgram, SpawnServer, programPath } = require('./site.js');

const root = path.resolve(__dirname, '..', '..');
const asRoot = process.getuid?.() === 0;

// deploy/SERVER/FILE with its placeholders filled in for this site.
function Snippet(server, file, site, replacements = {}) {
  const where = path.join('deploy', server, file);
  let text = fs.readFileSync(path.join(root, where), 'utf8')
    .replaceAll('@SITE@', site.dir).replaceAll('@HOST@', site.host)
    .replaceAll('@DB@', site.db).replaceAll('@ADMIN@', 'webmaster@localhost')
    .replaceAll('@PORT@', server === 'lighttpd' ? String(site.port) : `127.0.0.1:${site.port}`);
  for (const [from, to] of Object.entries(replacements)) text = text.replaceAll(from, to);
  const settings = text.split('\n').filter((line) => !/^\s*#/.test(line)).join('\n');
  assert.doesNotMatch(settings, /@[A-Z]+@/, `a placeholder of ${where} is left`);
  return text;
}

// Apache in the foreground with the given modules and configuration lines.
function SpawnApache(site, modules, lines) {
  const folder = '/usr/lib/apache2/modules';
  fs.writeFileSync(path.join(site.dir, 'apache.conf'), [
    'ServerName 127.0.0.1',
    `Listen 127.0.0.1:${site.port}`,
    `PidFile ${site.dir}/apache.pid`,
    `ErrorLog ${site.dir}/error.log`,
    `DefaultRuntimeDir ${site.dir}`,
    ...['mpm_event', 'authz_core', 'alias', 'env', 'mime', 'dir', ...modules]
      .map((m) => `LoadModule ${m}_module ${folder}/mod_${m}.so`),
    'TypesConfig /etc/mime.types',
    // Apache will not run its children as root.
    ...(asRoot ? ['User nobody', 'Group nogroup'] : []),
    ...lines,
    '',
  ].join('\n'));
  return SpawnServer(FindProgram('apache2'), ['-f', `${site.dir}/apache.conf`, '-DFOREGROUND']);
}

// nginx in the foreground with one server block.
function SpawnNginx(site, server, workers = 1) {
  fs.copyFileSync('/etc/nginx/fastcgi_params', path.join(site.dir, 'fastcgi_params'));
  fs.mkdirSync(path.join(site.dir, 'tmp'));
  fs.writeFileSync(path.join(site.dir, 'nginx.conf'), [
    'daemon off;',
    `worker_processes ${workers};`,
    `pid ${site.dir}/nginx.pid;`,
    `error_log ${site.dir}/error.log;`,
    'events {}',
    'http {',
    '  include /etc/nginx/mime.types;',
    '  access_log off;',
    // The zone that the snippets' limit_req names, as conf.d gives it.
    `  include ${path.join(root, 'deploy', 'nginx', 'quilmaro-limit.conf')};`,
    ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
      .map((t) => `  ${t}_temp_path ${site.dir}/tmp/${t};`),
    server,
    '}',
    '',
  ].join('\n'));
  return SpawnServer(FindProgram('nginx'), ['-c', `${site.dir}/nginx.conf`, '-p', site.dir]);
}

// nginx with deploy/nginx/quilmaro.conf (passed through edit) in front of
// fcgiwrap started with the options given. nginx's workers run as nobody
// when it is started as root, and nginx may answer its static pages before
// fcgiwrap has made its socket: the tests wait for the grant (site.ready).
function SpawnNginxFcgiwrap(site, options, edit) {
  const socket = `${site.dir}/fcgiwrap.sock`;
  const wrap = SpawnServer(FindProgram('fcgiwrap'), [...options, '-s', `unix:${socket}`]);
  const web = SpawnNginx(site, edit(Snippet('nginx', 'quilmaro.conf', site,
    { 'unix:/run/fcgiwrap.socket': `unix:${socket}` })));
  site.ready = new Promise((resolve) => {
    const grant = setInterval(() => {
      try { fs.chmodSync(socket, 0o666); clearInterval(grant); resolve(); } catch {}
    }, 20).unref();
    web.once('exit', () => { clearInterval(grant); resolve(); });
  });
  return [wrap, web];
}

// The program run directly as a CGI program, in its folder with the
// deployment's settings: its exit status and its page without the header
// block.
function DirectRun(site, env, body = '') {
  const run = spawnSync(path.join(site.cgi, 'quilmaro.exe'), {
    cwd: site.cgi,
    input: body,
    env: {
      GATEWAY_INTERFACE: 'CGI/1.1', SCRIPT_NAME: programPath,
      QUILMARO_HOST: site.host, QUILMARO_DB: site.db, QUILMARO_ADMIN: 'webmaster@localhost',
      CONTENT_LENGTH: String(Buffer.byteLength(body)), ...env,
    },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  assert.equal(run.error, undefined);
  const out = run.stdout;
  return { status: run.status, page: out.subarray(out.indexOf('\r\n\r\n') + 4) };
}

module.exports = { Snippet, SpawnApache, SpawnNginx, SpawnNginxFcgiwrap, DirectRun };
