'use strict';
// The program behind Apache (mod_cgid) and behind nginx with fcgiwrap, each
// configured with its shipped snippet from deploy/: every page must be the
// bytes the program writes when run directly, as the server runs it.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { LayOutSite, Serve, programPath } = require('./site.js');
const { Snippet, SpawnApache, SpawnNginxFcgiwrap, DirectRun } = require('./own_server.js');

// A server of its own, with nothing but what the snippet needs.
const servers = {
  apache: (site) => [SpawnApache(site, ['cgid'], [
    `ScriptSock ${site.dir}/cgid.sock`,
    Snippet('apache', 'quilmaro.conf', site),
  ])],
  nginx: (site) => SpawnNginxFcgiwrap(site, [], (snippet) => snippet),
};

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
        const direct = DirectRun(site, env, body);
        assert.equal(direct.status, 0);
        assert.ok(res.body.equals(direct.page),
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
