'use strict';
// Several sites on one host, as the package's FastCGI snippets tell an
// administrator to serve them: each server with its snippet as the build
// configures it for installing, and the virtual host of its comments pointed
// at a named site's pool; the site without a name keeps its pool. Each
// pool runs in its own folder of templates with its own QUILMARO_HOST, so a
// page shows which pool, and so which site, answered it.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { LayOutSite, FindProgram, SpawnServer, Serve, programPath } = require('./site.js');
const { SpawnApache, SpawnNginx } = require('./own_server.js');

// The snippets as installed: the build's configured copies.
const packaged = path.join(path.dirname(process.env.QUILMARO_EXE), 'deploy');
const sitesComment = /^# Several sites on one host/m;

// The program's folder as installed, which Apache's snippet aliases.
const installedCgi = /^Alias \/cgi-bin\/quilmaro\/ "([^"]*)\/"$/m
  .exec(fs.readFileSync(path.join(packaged, 'apache-fastcgi.conf'), 'utf8'))[1];

// A packaged snippet with the program's folder made the site's.
function Packaged(file, site, replacements = {}) {
  let text = fs.readFileSync(path.join(packaged, file), 'utf8').replaceAll(installedCgi, site.cgi);
  assert.match(text, sitesComment, `${file} shows no virtual host of a site`);
  for (const [from, to] of Object.entries(replacements)) text = text.replaceAll(from, to);
  return text;
}

// The commented lines from the one that matches `first` to the one that
// matches `last`, uncommented (their "#" and the indent after it, `strip`).
function Uncomment(text, first, last, strip) {
  const lines = text.split('\n');
  const from = lines.findIndex((l) => first.test(l));
  const to = lines.findIndex((l, i) => i > from && last.test(l));
  assert.ok(from >= 0 && to > from, `no commented block ${first}`);
  for (let i = from; i <= to; ++i) lines[i] = lines[i].replace(strip, '');
  return lines.join('\n');
}

// One pool of two processes on a socket, started by spawn-fcgi in the
// folder of the site's templates.
function Pool(site, name, folder, host) {
  const socket = path.join(site.dir, `${name}.sock`);
  const pidFile = path.join(site.dir, `${name}.pid`);
  execFileSync(FindProgram('spawn-fcgi'),
    ['-s', socket, '-M', '0666', '-d', folder, '-F', '2', '-P', pidFile, '--',
     path.join(site.cgi, 'quilmaro.exe')],
    { env: { PATH: process.env.PATH, QUILMARO_DB: site.db, QUILMARO_HOST: host },
      stdio: ['ignore', 'ignore', 'inherit'] });
  site.pool = (site.pool || []).concat(fs.readFileSync(pidFile, 'utf8').split(/\s+/).filter(Boolean).map(Number));
  return socket;
}

const setups = {
  lighttpd: (site, sockets) => {
    // The unnamed site by the pool block the snippet's comment gives in
    // place of bin-path; the named one by its $HTTP["host"] block.
    let text = Packaged('lighttpd-fastcgi.conf', site, {
      '/var/log/lighttpd/breakage.log': path.join(site.dir, 'breakage.log'),
      '/run/quilmaro/quilmaro.sock': sockets.main, '/run/quilmaro/north.sock': sockets.north,
      'north.example.edu': 'north.test',
    });
    const start = text.indexOf('fastcgi.server += (');
    const end = text.indexOf('\n)\n', start) + 3;
    text = text.slice(0, start) + text.slice(end);
    text = Uncomment(text, /^#fastcgi\.server \+= \($/, /^#\)$/, /^#/);
    text = Uncomment(text, /^#\$HTTP\["host"\]/, /^#\}$/, /^#/);
    const conf = path.join(site.dir, 'lighttpd-sites.conf');
    fs.writeFileSync(conf, [
      `server.port = ${site.port}`, 'server.bind = "127.0.0.1"',
      `server.document-root = "${site.dir}"`, `server.errorlog = "${site.dir}/error.log"`, text, ''].join('\n'));
    return [SpawnServer(process.env.LIGHTTPD || FindProgram('lighttpd'), ['-D', '-f', conf])];
  },
  'Apache mod_proxy_fcgi': (site, sockets) => {
    let text = Packaged('apache-fastcgi.conf', site, {
      '/run/quilmaro/quilmaro.sock': sockets.main, '/run/quilmaro/north.sock': sockets.north,
      'north.example.edu': 'north.test', '*:443': `*:${site.port}`,
    });
    text = Uncomment(text, /^# +<VirtualHost/, /^# +<\/VirtualHost>/, /^# {3}/);
    return [SpawnApache(site, ['proxy', 'proxy_fcgi'],
      [text, `<VirtualHost *:${site.port}>`, '    ServerName main.test', '</VirtualHost>'])];
  },
  nginx: (site, sockets) => {
    // The named site's copy of the snippet, made by the sed of its comment.
    const text = Packaged('nginx-fastcgi.conf', site);
    const sed = /sed 's\|([^|]*)\|([^|]*)\|'/.exec(text);
    assert.ok(sed, 'the nginx snippet says how to make a site\'s copy');
    const Sockets = (t) => t.replaceAll('/run/quilmaro/quilmaro.sock', sockets.main)
      .replaceAll('/run/quilmaro/north.sock', sockets.north);
    fs.writeFileSync(path.join(site.dir, 'main.conf'), Sockets(text));
    fs.writeFileSync(path.join(site.dir, 'north.conf'), Sockets(text.replaceAll(sed[1], sed[2])));
    return [SpawnNginx(site, [
      `  server { listen 127.0.0.1:${site.port}; server_name main.test; include ${site.dir}/main.conf; }`,
      `  server { listen 127.0.0.1:${site.port}; server_name north.test; include ${site.dir}/north.conf; }`,
    ].join('\n'))];
  },
};

for (const [name, start] of Object.entries(setups)) {
  describe(`two sites behind ${name}`, () => {
    let site;
    before(async () => {
      site = await LayOutSite('quilmaro-sites-');
      const north = path.join(site.dir, 'north');
      fs.mkdirSync(north);
      for (const t of ['arriba.html', 'abajo.html']) fs.copyFileSync(path.join(site.cgi, t), path.join(north, t));
      fs.appendFileSync(path.join(north, 'abajo.html'), '<!-- the north campus -->\r\n');
      const sockets = { main: Pool(site, 'main', site.cgi, 'main.test'), north: Pool(site, 'north', north, 'north.test') };
      process.once('exit', () => { for (const pid of site.pool) try { process.kill(pid, 'SIGKILL'); } catch {} });
      await Serve(site, name, start(site, sockets));
      const stop = site.Stop;
      site.Stop = async () => {
        for (const pid of site.pool) try { process.kill(pid, 'SIGTERM'); } catch {}
        await stop();
      };
    });
    after(async () => { if (site) await site.Stop(); });

    test('each virtual host is answered by its own site\'s pool', async () => {
      for (const [host, marked] of [['main.test', false], ['north.test', true], ['main.test', false]]) {
        const res = await site.Fetch({ headers: { Host: host } });
        assert.equal(res.status, 200, `${host}: ${res.body.toString('latin1')}`);
        const page = res.body.toString('latin1');
        assert.ok(page.includes(`ACTION="http://${host}${programPath}"`), `${host}: the form posts elsewhere\n${page}`);
        assert.equal(page.includes('<!-- the north campus -->'), marked, `${host}: the other site's templates\n${page}`);
      }
    });
  });
}
