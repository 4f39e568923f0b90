'use strict';
// The program behind a real lighttpd, configured as scripts/serve deploys it:
// the header block from arriba.html, the environment from mod_setenv, the
// working directory mod_cgi gives it, the request body on standard input.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { StartSite, Cp1252, Sleep, programPath } = require('./site.js');

let site;
before(async () => { site = await StartSite(); });
after(async () => { if (site) await site.Stop(); });

function AssertHas(body, text) {
  const bytes = typeof text === 'string' ? Cp1252(text) : text;
  assert.ok(body.includes(bytes),
    `body lacks ${JSON.stringify(text)}\n--- body (as Latin-1) ---\n${body.toString('latin1')}`);
}

function AssertPage(res) {
  assert.equal(res.status, 200);
  assert.match(res.headers['content-type'] || '', /charset=windows-1252/i);
  // The header block of the template ends at its empty line; nothing of it
  // may leak into the body.
  assert.doesNotMatch(res.body.toString('latin1'), /Content-Type:/i);
}

function Post(body) {
  return site.Fetch({
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded',
               'Content-Length': Buffer.byteLength(body) },
    body,
  });
}

describe('query form', () => {
  test('GET shows the form framed by both templates', async () => {
    const res = await site.Fetch();
    AssertPage(res);
    const text = res.body.toString('latin1');
    assert.ok(text.startsWith('<!DOCTYPE html>\r\n'), 'body starts with the page of arriba.html');
    assert.ok(text.endsWith('</html>\r\n'), 'body ends with abajo.html');
    AssertHas(res.body,
      'Matrícula: <INPUT TYPE=TEXT NAME="Matricula" maxlength="6" Size = "7 "><br><br>\r\n');
    // QUILMARO_HOST reaches the program through mod_setenv.
    AssertHas(res.body, `<p><FORM METHOD="POST" ACTION="${site.formUrl}" > \r\n`);
    AssertHas(res.body, `<a href="http://${site.host}/ssocial">`);
  });

  test('the link back to the main page leads to a page that links to the form', async () => {
    const redirect = await site.Fetch({ path: '/ssocial' });
    assert.equal(redirect.status, 301);
    assert.match(redirect.headers.location, /\/ssocial\/$/);
    const home = await site.Fetch({ path: '/ssocial/' });
    assert.equal(home.status, 200);
    AssertHas(home.body, `href="${programPath}"`);
  });

  test('the templates and the Access reader beside the program are not served', async () => {
    for (const name of ['arriba.html', 'abajo.html', 'quilmaro-access.so']) {
      const res = await site.Fetch({ path: `/cgi-bin/quilmaro/${name}` });
      assert.equal(res.status, 403, name);
    }
  });
});

describe('notices and failures', () => {
  test('GET with an extra path gives the option notice', async () => {
    const res = await site.Fetch({ path: `${programPath}/x` });
    AssertPage(res);
    AssertHas(res.body, 'AVISO DE ERROR');
    AssertHas(res.body, '<p><font color=black size="-1">Opción no válida</font></p>');
  });

  test('a query string that cannot be decoded gives the internal error page, not a 500',
    async () => {
      const res = await site.Fetch({ path: `${programPath}?a=%zz` });
      AssertPage(res);
      AssertHas(res.body,
        '<PRE>Invalid data passed to UrlDecode() function. Error Number =  65001</PRE>');
    });

  test("a failed request's line goes to the site's breakage.log", async () => {
    const log = path.join(site.dir, 'breakage.log');
    const before = fs.existsSync(log) ? fs.statSync(log).size : 0;
    const res = await Post('Matricula=666666');
    AssertPage(res);
    let text = '';
    for (let waited = 0; waited < 3000 && !text.includes('\n'); waited += 50) {
      await Sleep(50);
      text = fs.existsSync(log) ? fs.readFileSync(log).subarray(before).toString('latin1') : '';
    }
    assert.match(text, /quilmaro\.exe: unexpected-error page: failure /, `breakage.log: ${text}`);
  });
});

describe('hours report', () => {
  test('POST of a stored ID gives the report from the database', async () => {
    const res = await Post('Matricula=123456');
    AssertPage(res);
    AssertHas(res.body, 'Nombre: Ana Lucía Torres Méndez,  matrícula: 123456</p>');
    AssertHas(res.body, 'de <font COLOR="#FF0000" face="arial" size="-1"><b>480</b></font>');
    assert.ok(res.body.toString('latin1').endsWith('</html>\r\n'), 'abajo.html closes the page');
  });

  test('POST of a five-digit ID gives the six-digit notice', async () => {
    const res = await Post('Matricula=12345');
    AssertPage(res);
    AssertHas(res.body, 'La matrícula tiene que ser de 6 dígitos');
  });

  test('concurrent requests each get their own complete page', async () => {
    const ids = ['123456', '234567', '345678', '456789'];
    const results = await Promise.all(
      Array.from({ length: 24 }, (_, i) => Post(`Matricula=${ids[i % ids.length]}`)));
    results.forEach((res, i) => {
      AssertPage(res);
      AssertHas(res.body, `matrícula: ${ids[i % ids.length]}</p>`);
      assert.ok(res.body.toString('latin1').endsWith('</html>\r\n'));
    });
  });
});
