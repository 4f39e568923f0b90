'use strict';
// The form and the report as a real browser shows them: Debian's Chromium,
// headless, driven by playwright-core, against the program behind lighttpd.
// Screenshots go to ARTIFACTS_DIR (default build/artifacts).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { StartSite } = require('../web/site.js');
const { LaunchChromium } = require('./chromium.js');

const artifacts = process.env.ARTIFACTS_DIR ||
  path.resolve(__dirname, '..', '..', 'build', 'artifacts');

// Text as rendered, with runs of white space shown as one blank.
async function RenderedText(page) {
  return (await page.locator('body').innerText()).replace(/\s+/g, ' ');
}

// A page fits its viewport when nothing sticks out sideways.
async function AssertNoSidewaysScroll(page) {
  const { scroll, client } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  assert.ok(scroll <= client, `page is ${scroll}px wide in a ${client}px viewport`);
}

// The report posts back to the form's own address, so wait for its content
// rather than for a change of URL.
async function Submit(page, button) {
  await button.click();
  await page.getByText('TOTAL:').first().waitFor();
  await page.waitForLoadState('load');
}

let site;
let browser;

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  site = await StartSite();
  browser = await LaunchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (site) await site.Stop();
});

test('the form renders in Windows-1252 and submits to the report', async () => {
  const context = await browser.newContext({ viewport: { width: 1024, height: 900 } });
  const page = await context.newPage();
  const response = await page.goto(site.formUrl);
  assert.equal(response.status(), 200);
  assert.equal(await page.evaluate(() => document.characterSet), 'windows-1252');

  // Decoded in any other code page the label would not read "Matrícula:".
  assert.match(await RenderedText(page), /Matrícula: /);
  const field = page.locator('input[name="Matricula"]');
  assert.equal(await field.count(), 1);
  assert.equal(await field.getAttribute('maxlength'), '6');
  const button = page.getByRole('button', { name: 'Consultar Horas' });
  assert.equal(await button.count(), 1);
  await page.screenshot({ path: path.join(artifacts, 'form.png'), fullPage: true });

  // The browser enforces the six characters.
  await field.fill('');
  await field.pressSequentially('1234567');
  assert.equal(await field.inputValue(), '123456');
  await Submit(page, button);

  const text = await RenderedText(page);
  for (const expected of [
    'Ana Lucía Torres Méndez',
    '1) 100 horas en Banco de Alimentos del Valle',
    '4) 120 horas en Museo de Historia Regional',
    'TOTAL: 360 horas',
    'Secretaría de Desarrollo Social',
    'TOTAL: 480 horas',
  ]) {
    assert.ok(text.includes(expected), `report lacks "${expected}":\n${text}`);
  }
  assert.match(text, /\b840\b.*\bde 480\b/, 'grand total against 480');
  await page.screenshot({ path: path.join(artifacts, 'report.png'), fullPage: true });
  await AssertNoSidewaysScroll(page);

  // The link under the report leads back to an empty form.
  await page.getByRole('link', { name: 'Realizar otra consulta' }).click();
  await page.locator('input[name="Matricula"]').waitFor();
  assert.equal(await page.locator('input[name="Matricula"]').inputValue(), '');
  await context.close();
});

test('on a phone the form fits the screen', async () => {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  const page = await context.newPage();
  await page.goto(site.formUrl);
  await AssertNoSidewaysScroll(page);
  const box = await page.locator('input[name="Matricula"]').boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 390, 'field inside the screen');
  await page.screenshot({ path: path.join(artifacts, 'form-phone.png'), fullPage: true });

  await page.locator('input[name="Matricula"]').fill('123456');
  await Submit(page, page.getByRole('button', { name: 'Consultar Horas' }));
  await AssertNoSidewaysScroll(page);
  await page.screenshot({ path: path.join(artifacts, 'report-phone.png'), fullPage: true });
  await context.close();
});

const viewports = {
  desktop: { viewport: { width: 1024, height: 900 } },
  phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
};

// The card's box without its padding, and whether the footer lies below it,
// outside it.
async function CardLayout(page) {
  return page.evaluate(() => {
    const card = document.querySelector('.hoja');
    const style = getComputedStyle(card);
    const box = card.getBoundingClientRect();
    const footer = document.querySelector('.pie');
    return {
      left: box.left + parseFloat(style.paddingLeft),
      right: box.right - parseFloat(style.paddingRight),
      bottom: box.bottom,
      footerInside: footer ? footer.closest('.hoja') !== null : null,
      footerTop: footer ? footer.getBoundingClientRect().top : null,
    };
  });
}

// The box of the innermost block whose text includes the given text.
async function BoxOfText(page, text) {
  return page.evaluate((wanted) => {
    let found = null;
    for (const el of document.body.querySelectorAll('*'))
      if (el.textContent.includes(wanted) && getComputedStyle(el).display === 'block') found = el;
    const box = found.getBoundingClientRect();
    return { left: box.left, right: box.right, width: box.width };
  }, text);
}

// A report that fails halfway (666666: hours of null) ends in the
// unexpected-error block: it spans the card like every other block, and the
// footer stays below the card.
test('the error block spans the card and the footer stays outside it', async () => {
  for (const [name, options] of Object.entries(viewports)) {
    const context = await browser.newContext(options);
    const page = await context.newPage();
    await page.goto(site.formUrl);
    await page.locator('input[name="Matricula"]').fill('666666');
    await page.getByRole('button', { name: 'Consultar Horas' }).click();
    await page.getByText('ERROR DESCONOCIDO').waitFor();
    await page.screenshot({ path: path.join(artifacts, `error-${name}.png`), fullPage: true });
    const card = await CardLayout(page);
    const block = await BoxOfText(page, 'Intente otra vez');
    assert.ok(block.width >= 0.9 * (card.right - card.left),
      `${name}: the error block is ${block.width}px wide in a card of ${card.right - card.left}px`);
    assert.equal(card.footerInside, false, `${name}: the footer is inside the card`);
    assert.ok(card.footerTop >= card.bottom, `${name}: the footer overlaps the card`);
    await AssertNoSidewaysScroll(page);
    await context.close();
  }
});

// The internal error page after the top template (here the bottom template
// is missing): its text stays within the card, the long line wrapped.
test('the internal error page after the top template stays within the card', async () => {
  const bottom = path.join(site.cgi, 'abajo.html');
  fs.renameSync(bottom, `${bottom}.away`);
  try {
    for (const [name, options] of Object.entries(viewports)) {
      const context = await browser.newContext(options);
      const page = await context.newPage();
      await page.goto(`${site.formUrl}/x`);
      await page.getByText('The following internal error has occurred').waitFor();
      await page.screenshot({ path: path.join(artifacts, `internal-error-${name}.png`), fullPage: true });
      const card = await CardLayout(page);
      const message = await BoxOfText(page, 'Cannot open abajo.html');
      assert.ok(message.left >= card.left - 1 && message.right <= card.right + 1,
        `${name}: the message runs from ${message.left} to ${message.right}px, ` +
        `the card's text from ${card.left} to ${card.right}px`);
      await AssertNoSidewaysScroll(page);
      await context.close();
    }
  } finally {
    fs.renameSync(`${bottom}.away`, bottom);
  }
});

// WCAG's 3:1 for the edge of a field against what surrounds it.
test('the field\'s border stands out from the card by at least 3:1', async () => {
  const context = await browser.newContext(viewports.desktop);
  const page = await context.newPage();
  await page.goto(site.formUrl);
  const ratio = await page.locator('input[name="Matricula"]').evaluate((field) => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 4).map(Number);
    const luminance = ([r, g, b]) => [r, g, b]
      .map((c) => c / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    // The first ancestor with a background of its own.
    let behind = field.parentElement;
    while (behind && rgb(getComputedStyle(behind).backgroundColor)[3] === 0)
      behind = behind.parentElement;
    const edge = luminance(rgb(getComputedStyle(field).borderTopColor));
    const ground = luminance(rgb(getComputedStyle(behind || document.documentElement).backgroundColor));
    return (Math.max(edge, ground) + 0.05) / (Math.min(edge, ground) + 0.05);
  });
  assert.ok(ratio >= 3, `the border's contrast is ${ratio.toFixed(2)}:1`);
  await context.close();
});
