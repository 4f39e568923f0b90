'use strict';
// The program behind Apache (mod_cgid) and behind nginx with fcgiwrap, each
// configured with its shipped snippet from deploy/: every page must be the
// bytes the program writes when run directly, as the server runs it.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { LayOutSite, FindProgram, SpawnServer, Serve, programPath } = require('./site.js');

const root = path.resolve(__dirname, '..', '..');
const asRoot = process.getuid?.() === 0;

// The shipped snippet with its placeholders filled in for this site.
function Snippet(name, site, replacements = {}) {
  let text = fs.readFileSync(path.join(root, 'deploy', name, 'quilmaro.conf'), 'utf8')
    .replaceAll('@SITE@', site.dir).replaceAll('@HOST@', site.host)
    .replaceAll('@DB@', site.db).replaceAll('@ADMIN@', 'webmaster@localhost')
    .replaceAll('@PORT@', `127.0.0.1:${site.port}`);
  for (const [from, to] of Object.entries(replacements)) text = text.replaceAll(from, to);
  const settings = text.split('\n').filter((line) => !/^\s*#/.test(line)).join('\n');
  assert.doesNotMatch(settings, /@[A-Z]+@/, `a placeholder of deploy/${name}/quilmaro.conf is left`);
  return text;
}

// A server of its own, with nothing but what the snippet needs.
const servers = {
  apache: (site) => {
    const modules = '/usr/lib/apache2/modules';
    fs.writeFileSync(path.join(site.dir, 'apache.conf'), [
      'ServerName 127.0.0.1',
      `Listen 127.0.0.1:${site.port}`,
      `PidFile ${site.dir}/apache.pid`,
      `ErrorLog ${site.dir}/error.log`,
      `DefaultRuntimeDir ${site.dir}`,
      `ScriptSock ${site.dir}/cgid.sock`,
      ...['mpm_event', 'authz_core', 'alias', 'cgid', 'env', 'mime', 'dir']
        .map((m) => `LoadModule ${m}_module ${modules}/mod_${m}.so`),
      'TypesConfig /etc/mime.types',
      // Apache will not run its children as root.
      ...(asRoot ? ['User nobody', 'Group nogroup'] : []),
      Snippet('apache', site),
      '',
    ].join('\n'));
    return [SpawnServer(FindProgram('apache2'), ['-f', `${site.dir}/apache.conf`, '-DFOREGROUND'])];
  },
  nginx: (site) => {
    const socket = `${site.dir}/fcgiwrap.sock`;
    fs.copyFileSync('/etc/nginx/fastcgi_params', path.join(site.dir, 'fastcgi_params'));
    fs.mkdirSync(path.join(site.dir, 'tmp'));
    fs.writeFileSync(path.join(site.dir, 'nginx.conf'), [
      'daemon off;',
      'worker_processes 1;',
      `pid ${site.dir}/nginx.pid;`,
      `error_log ${site.dir}/error.log;`,
      'events {}',
      'http {',
      '  include /etc/nginx/mime.types;',
      '  access_log off;',
      ...['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
        .map((t) => `  ${t}_temp_path ${site.dir}/tmp/${t};`),
      Snippet('nginx', site, { 'unix:/run/fcgiwrap.socket': `unix:${socket}` }),
      '}',
      '',
    ].join('\n'));
    const wrap = SpawnServer(FindProgram('fcgiwrap'), ['-s', `unix:${socket}`]);
    const web = SpawnServer(FindProgram('nginx'), ['-c', `${site.dir}/nginx.conf`, '-p', site.dir]);
    // nginx's workers run as nobody when it is started as root. nginx may
    // answer its static pages before fcgiwrap has made its socket: the tests
    // wait for the grant (site.ready).
    site.ready = new Promise((resolve) => {
      const grant = setInterval(() => {
        try { fs.chmodSync(socket, 0o666); clearInterval(grant); resolve(); } catch {}
      }, 20).unref();
      web.once('exit', () => { clearInterval(grant); resolve(); });
    });
    return [wrap, web];
  },
};

// The program run directly as the server runs it: in its folder, with the
// deployment's settings; the response without its header block.
function DirectRun(site, env, body = '') {
  const out = execFileSync(path.join(site.cgi, 'quilmaro.exe'), {
    cwd: site.cgi,
    input: body,
    env: {
      GATEWAY_INTERFACE: 'CGI/1.1', SCRIPT_NAME: programPath,
      QUILMARO_HOST: site.host, QUILMARO_DB: site.db, QUILMARO_ADMIN: 'webmaster@localhost',
      CONTENT_LENGTH: String(Buffer.byteLength(body)), ...env,
    },
  });
  return out.subarray(out.indexOf('\r\n\r\n') + 4);
}

for (const [name, start] of Object.entries(servers)) {
  describe(`behind ${name}`, () => {
    let site;
    before(async () => {
      site = await LayOutSite(`quilmaro-${name}-`);
      await Serve(site, name, start(site));
      await site.ready;
    });
    after(async () => { if (site) await site.Stop(); });

    const post = (id) => ({
      method: 'POST', body: `Matricula=${id}`,
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': 16 },
    });
    const form = { REQUEST_METHOD: 'POST', CONTENT_TYPE: 'application/x-www-form-urlencoded' };
    const cases = [
      ['the form', {}, { REQUEST_METHOD: 'GET' }],
      ['a report', post('123456'), form, 'Matricula=123456'],
      ['the notice of an unknown ID', post('999999'), form, 'Matricula=999999'],
      ['the notice of an unknown option', { path: `${programPath}/otra` },
        { REQUEST_METHOD: 'GET', PATH_INFO: '/otra' }],
    ];
    for (const [what, request, env, body] of cases) {
      test(`serves ${what} as the program writes it`, async () => {
        const res = await site.Fetch(request);
        assert.equal(res.status, 200, res.body.toString('latin1'));
        assert.match(res.headers['content-type'] || '', /^text\/html; charset=windows-1252$/i);
        assert.ok(res.body.equals(DirectRun(site, env, body)),
          `the served page differs from the direct run\n${res.body.toString('latin1')}`);
      });
    }

    test('serves the main page and keeps the program\'s data files to itself', async () => {
      const home = await site.Fetch({ path: '/ssocial/' });
      assert.equal(home.status, 200);
      assert.ok(home.body.includes(`href="${programPath}"`));
      for (const file of ['arriba.html', 'abajo.html', 'quilmaro-access.so']) {
        const res = await site.Fetch({ path: `/cgi-bin/quilmaro/${file}` });
        assert.ok(res.status === 403 || res.status === 404, `${file}: ${res.status}`);
        assert.ok(!res.body.includes('Content-Type: text/html'), `${file} was served`);
      }
    });
  });
}
