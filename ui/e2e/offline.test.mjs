// Browser checks of the built UI that need no agent: panel widths at both window sizes, and
// that the page, its fonts and the code editor load from the UI's own files only.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startStaticServer } from './staticServer.mjs';
import { launchBrowser } from './browser.mjs';
import { UI_DIR } from './fixtures.mjs';
import { agentSays, standInAgent } from './standInAgent.mjs';

const ARTIFACTS = join(UI_DIR, 'e2e', 'artifacts');

describe('built UI without an agent', () => {
  let web, browser, page;
  const requests = [];

  before(async () => {
    web = await startStaticServer(join(UI_DIR, 'dist'));
    browser = await launchBrowser();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    page.on('request', (r) => requests.push(r.url()));
    await page.addInitScript(standInAgent);
  });

  after(async () => {
    await browser?.close();
    await web?.close();
  });

  it('serves one page with one script and one style sheet under /assets/', async () => {
    const html = await (await fetch(web.origin + '/')).text();
    assert.match(html, /<html lang="pt-BR">/);
    assert.match(html, /<title>Tavio Code - Norvale<\/title>/);
    assert.equal(html.match(/<script /g).length, 1);
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/);
    assert.equal(html.match(/rel="stylesheet"/g).length, 1);
    assert.match(html, /href="\/assets\/index-[\w-]+\.css"/);
    assert.match(html, /<div id="tavio-root"><\/div>/);
  });

  for (const [width, left, right] of [
    [900, 200, 320],
    [1023, 200, 320],
    [1024, 260, 420],
    [1400, 260, 420],
  ]) {
    it(`at ${width} px the side panels are ${left} and ${right} px wide`, async () => {
      await page.setViewportSize({ width, height: 800 });
      await page.goto(web.origin + '/');
      await page.waitForFunction(() => window.__agent?.readyState === 1);
      await agentSays(page, { type: 'file_content', path: 'a.ts', content: 'let a = 1;\n', size: 11 });
      await page.locator('.right-panel').waitFor();
      // The panels slide in; read the widths once layout has settled on the expected ones, or
      // after a few seconds, so a mismatch reports what was drawn in the end.
      const widths = () =>
        page.evaluate(() =>
          ['.left-panel', '.right-panel', '.menu-bar'].map((s) => document.querySelector(s)?.getBoundingClientRect().width ?? -1),
        );
      const expected = [left, right, width];
      let seen = await widths();
      for (let i = 0; i < 50 && JSON.stringify(seen) !== JSON.stringify(expected); i++) {
        await page.waitForTimeout(100);
        seen = await widths();
      }
      if (JSON.stringify(seen) !== JSON.stringify(expected)) {
        await page.screenshot({ path: join(ARTIFACTS, `panels-${width}.png`) }).catch(() => {});
      }
      assert.deepEqual(seen, expected, `left, right and menu bar widths at ${width} px`);
    });
  }

  it('loads fonts and the code editor from its own files only', async () => {
    await page.locator('.code-editor-panel .monaco-editor .view-lines', { hasText: 'let a = 1;' }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    const fonts = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family));
    assert.ok(fonts.some((f) => f.includes('Inter')));
    assert.ok(fonts.some((f) => f.includes('JetBrains Mono')));
    const outside = requests.filter((u) => !u.startsWith(web.origin) && !u.startsWith('data:') && !u.startsWith('blob:'));
    assert.deepEqual(outside, []);
  });
});
