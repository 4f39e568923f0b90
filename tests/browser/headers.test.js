'use strict';
// The header lines of the shipped top template in Chromium: every kind of
// page (the form, a report, each notice, the unexpected-error page and the
// internal error page after the top template) comes with them and renders
// with no Content-Security-Policy violation in the console. Every POST goes
// through a form of the page, as the form's own target does, so form-action
// is what is tried.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { StartSite, SpawnServer, Serve, FindProgram, LayOutSite } = require('../web/site.js');
const { LaunchChromium } = require('./chromium.js');

const pattern = '^([0-9]{6})$';

// The site of StartSite with the login bound and lighttpd's mod_auth in front.
async function StartBoundSite() {
  const site = await LayOutSite('quilmaro-bound-');
  const { execFileSync } = require('node:child_process');
  const hash = (p) => execFileSync('openssl', ['passwd', '-apr1', p], { encoding: 'utf8' }).trim();
  fs.writeFileSync(path.join(site.dir, 'htpasswd'),
    `123456:${hash('clave')}\nprofesor:${hash('clave')}\n`);
  let text = fs.readFileSync(path.join(site.dir, 'lighttpd.conf'), 'utf8')
    .replace('server.modules = ( ', 'server.modules = ( "mod_auth", "mod_authn_file", ')
    .replace('"QUILMARO_ADMIN" => "webmaster@localhost",',
      `"QUILMARO_ADMIN" => "webmaster@localhost",\n  "QUILMARO_LOGIN" => "${pattern}",`);
  text += [
    'auth.backend = "htpasswd"',
    `auth.backend.htpasswd.userfile = "${site.dir}/htpasswd"`,
    'auth.require = ( "/cgi-bin/quilmaro/" => (',
    '  "method" => "basic", "realm" => "Servicio Social", "require" => "valid-user" ) )',
    '',
  ].join('\n');
  const conf = path.join(site.dir, 'lighttpd-bound.conf');
  fs.writeFileSync(conf, text);
  const server = SpawnServer(process.env.LIGHTTPD || FindProgram('lighttpd'), ['-D', '-f', conf]);
  return Serve(site, 'lighttpd', [server]);
}

const expectedHeaders = {
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
};

let browser;
let site;
let bound;
before(async () => {
  site = await StartSite();
  bound = await StartBoundSite();
  browser = await LaunchChromium();
});
after(async () => {
  if (browser) await browser.close();
  if (site) await site.Stop();
  if (bound) await bound.Stop();
});

// Opens the form of the site, then does `how` (which ends on the page
// kind's text), and returns the console's complaints and the last page's
// response.
async function Visit(target, how, { credentials, method } = {}) {
  const context = await browser.newContext({ httpCredentials: credentials });
  const page = await context.newPage();
  const complaints = [];
  // A violation is reported as an event; the console carries the
  // browser's own message too.
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`securitypolicyviolation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  page.on('console', (message) => {
    if (/security ?policy|refused to/i.test(message.text())) complaints.push(message.text());
  });
  page.on('pageerror', (error) => complaints.push(String(error)));
  let last = null;
  page.on('response', (response) => {
    if (response.request().isNavigationRequest()) last = response;
  });
  if (method) {
    await page.route(target.formUrl, (route) => route.continue({ method }));
  }
  await page.goto(target.formUrl);
  await how(page);
  await page.waitForLoadState('load');
  await page.waitForTimeout(100);  // a late report reaches the console
  await context.close();
  return { complaints, response: last };
}

// Posts the body's fields to the path through a form the page builds.
const PostThroughForm = (path, fields, waitFor) => async (page) => {
  await page.evaluate(({ path, fields }) => {
    const form = document.querySelector('form');
    form.action = new URL(path, document.baseURI).href;
    form.innerHTML = '';
    for (const [name, value] of Object.entries(fields)) {
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    form.submit();
  }, { path, fields });
  await page.getByText(waitFor).first().waitFor();
};

const Submit = (id, waitFor) => async (page) => {
  await page.locator('input[name="Matricula"]').fill(id);
  await page.getByRole('button', { name: 'Consultar Horas' }).click();
  await page.getByText(waitFor).first().waitFor();
};

const program = '/cgi-bin/quilmaro/quilmaro.exe';
const kinds = [
  ['the form', () => site, async (page) => page.getByText('Consultar Horas').waitFor()],
  ['a report', () => site, Submit('123456', 'TOTAL:')],
  ['the notice of an unknown option (GET)', () => site,
    async (page) => { await page.goto(`${site.formUrl}/x`); await page.getByText('Opción no válida').waitFor(); }],
  ['the notice of an unknown option (POST)', () => site,
    PostThroughForm(`${program}/x`, { Matricula: '123456' }, 'opcion no válida')],
  ['the notice of a short ID', () => site, Submit('12345', 'tiene que ser de 6')],
  ['the notice of another method', () => site,
    async (page) => page.getByText('Llamada no válida').waitFor(), { method: 'PUT' }],
  ['the notice of another student\'s ID', () => bound, Submit('234567', 'propias horas'),
    { credentials: { username: '123456', password: 'clave' } }],
  ['the notice that a login is needed', () => bound, Submit('123456', 'iniciar sesión'),
    { credentials: { username: 'profesor', password: 'clave' } }],
  ['the unexpected-error page', () => site, Submit('666666', 'ERROR DESCONOCIDO')],
];

describe('the top template\'s headers in Chromium', () => {
  for (const [what, target, how, options] of kinds) {
    test(`${what}: the headers, and no policy violation`, async () => {
      const { complaints, response } = await Visit(target(), how, options);
      assert.deepEqual(complaints, []);
      assert.ok(response, 'a page was loaded');
      const headers = response.headers();
      for (const [name, value] of Object.entries(expectedHeaders)) assert.equal(headers[name], value, name);
      const policy = headers['content-security-policy'] || '';
      assert.match(policy, /frame-ancestors 'none'/);
      assert.match(policy, /default-src 'none'/);
    });
  }

  test('the internal error page after the top template: the headers, and no violation', async () => {
    const bottom = path.join(site.cgi, 'abajo.html');
    fs.renameSync(bottom, `${bottom}.away`);
    try {
      const { complaints, response } = await Visit(site, async (page) => {
        await page.goto(`${site.formUrl}/x`);
        await page.getByText('The following internal error has occurred').waitFor();
      });
      assert.deepEqual(complaints, []);
      assert.equal(response.headers()['cache-control'], 'no-store');
    } finally {
      fs.renameSync(`${bottom}.away`, bottom);
    }
  });

  // The policy does hold: a page in a frame of another site is refused,
  // and a script is not run.
  test('the policy refuses a frame and a script', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const complaints = [];
    page.on('console', (message) => complaints.push(message.text()));
    await page.goto(site.formUrl);
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.ran = true';
      document.body.appendChild(s);
    });
    assert.equal(await page.evaluate(() => window.ran), undefined);
    // Another site's page (the main page, which carries no policy) that
    // frames the form.
    await page.goto(`http://localhost:${site.port}/ssocial/`);
    await page.evaluate((url) => {
      const frame = document.createElement('iframe');
      frame.src = url;
      document.body.appendChild(frame);
    }, site.formUrl);
    await page.waitForTimeout(1000);
    const framed = page.frames().find((f) => f !== page.mainFrame());
    const text = framed ? await framed.evaluate(() => document.body ? document.body.innerText : '').catch(() => '') : '';
    assert.ok(!text.includes('Consultar'), `the form was shown in a frame: ${text}`);
    assert.ok(complaints.some((t) => /frame-ancestors/.test(t)), complaints.join('\n'));
    await context.close();
  });
});
