// Browser checks of what the built UI draws by itself, with a stand-in agent: icons with the
// system's emoji fonts out of reach, and a code block coloured by the editor's colourizer.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { startStaticServer } from './staticServer.mjs';
import { launchBrowser } from './browser.mjs';
import { UI_DIR } from './fixtures.mjs';
import { agentSays, standInAgent } from './standInAgent.mjs';

const ARTIFACTS = join(UI_DIR, 'e2e', 'artifacts');

/** A folder of plain (black and white) fonts: DejaVu, else the folder of the system's sans-serif. */
function plainFontDir() {
  const dejavu = '/usr/share/fonts/truetype/dejavu';
  if (existsSync(dejavu)) return dejavu;
  return dirname(execFileSync('fc-match', ['-f', '%{file}', 'sans-serif'], { encoding: 'utf8' }));
}

/** A fontconfig setup that offers the browser one plain font folder and no emoji font. */
function plainFontConfig() {
  const dir = mkdtempSync(join(tmpdir(), 'tavio-fonts-'));
  const file = join(dir, 'fonts.conf');
  writeFileSync(
    file,
    `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>${plainFontDir()}</dir>
  <cachedir>${join(dir, 'cache')}</cachedir>
</fontconfig>
`,
  );
  return { file, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/**
 * Pixel figures of a PNG, decoded by the page itself: how many pixels are strongly coloured
 * (channels far apart, which grey text, a missing-glyph box and the dark panels are not).
 */
function colouredPixels(page, png) {
  return page.evaluate(async (base64) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(bitmap, 0, 0);
    const { data } = ctx.getImageData(0, 0, bitmap.width, bitmap.height);
    let coloured = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (Math.max(r, g, b) - Math.min(r, g, b) > 80) coloured++;
    }
    return coloured;
  }, png.toString('base64'));
}

describe('built UI drawn without the system emoji fonts', () => {
  let web, browser, page, fonts;

  before(async () => {
    fonts = plainFontConfig();
    web = await startStaticServer(join(UI_DIR, 'dist'));
    browser = await launchBrowser({ env: { ...process.env, FONTCONFIG_FILE: fonts.file } });
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.addInitScript(standInAgent);
    await page.goto(web.origin + '/');
    await page.waitForFunction(() => window.__agent?.readyState === 1);
    page.once('dialog', (d) => d.accept('/home/ana/projeto'));
    await page.getByText('Abrir pasta...').click();
  });

  after(async () => {
    await browser?.close();
    await web?.close();
    fonts?.remove();
  });

  it('draws the file tree icons with the bundled fonts, not as missing glyphs', async () => {
    const files = ['main.py', 'app.ts', 'style.css', 'notes.md', 'data.json', 'run.sh'];
    await agentSays(page, {
      type: 'file_tree',
      root: '/home/ana/projeto',
      tree: files.map((name) => ({ name, path: name, type: 'file', size: 10 })),
    });
    const icon = (name) => page.locator('.tree-node', { hasText: name }).locator('.tree-icon');
    await icon('main.py').waitFor();
    await page.waitForFunction(() =>
      [...document.fonts].some((f) => f.family.includes('Tavio Color Emoji') && f.status === 'loaded'),
    );
    await page.evaluate(() => document.fonts.ready);

    // Which font drew each icon, as the browser reports it.
    const cdp = await browser.context.newCDPSession(page);
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    await cdp.send('CSS.enable');
    const drawnWith = {};
    for (const name of files) {
      const { nodeId } = await cdp.send('DOM.querySelector', {
        nodeId: root.nodeId,
        selector: `.tree-node[title^="${name} "] .tree-icon`,
      });
      const { fonts: used } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
      drawnWith[name] = used.map((f) => `${f.familyName}${f.isCustomFont ? '' : ' (system)'}`).join(', ');
    }
    assert.deepEqual(drawnWith, {
      'main.py': 'Noto Color Emoji',
      'app.ts': 'Noto Sans Symbols',
      'style.css': 'Noto Color Emoji',
      'notes.md': 'Noto Color Emoji',
      'data.json': 'Noto Color Emoji',
      'run.sh': 'Noto Color Emoji',
    });

    // And it shows: the snake is green, where an icon holding a character that no font has
    // shows a grey missing-glyph box.
    await page.evaluate(() => {
      const missing = document.createElement('span');
      missing.className = 'tree-icon';
      missing.id = 'missing-glyph';
      missing.textContent = '\u{E000}';
      document.querySelector('.tree-node[title^="run.sh "]').append(missing);
    });
    await page.locator('.file-tree-panel').screenshot({ path: join(ARTIFACTS, 'tree-icons-without-system-emoji.png') }).catch(() => {});
    const snake = await colouredPixels(page, await icon('main.py').screenshot());
    const box = await colouredPixels(page, await page.locator('#missing-glyph').screenshot());
    assert.equal(box, 0, 'the missing-glyph box has no colour');
    assert.ok(snake >= 20, `the snake icon has ${snake} coloured pixels`);
    await page.evaluate(() => document.getElementById('missing-glyph').remove());
  });

  it('colours a closed python block with the editor colourizer and keeps its text as written', async () => {
    const code = 'def soma(a, b):\n    return a + b  # total\n\nprint(soma(1, 2), "ok")\n';
    const box = page.locator('.input-textarea');
    await box.fill('mostre um exemplo');
    await box.press('Enter');
    await page.waitForFunction(() => window.__agent.sent.some((m) => m.type === 'message'));
    await agentSays(page, { type: 'status', status: 'thinking' });
    const answer = 'Exemplo:\n```python\n' + code + '```\nFim.';
    for (let i = 0; i < answer.length; i += 50) await agentSays(page, { type: 'content_delta', content: answer.slice(i, i + 50) });
    await agentSays(page, { type: 'done' });

    const block = page.locator('.message.assistant .code-block code.colored');
    await block.waitFor({ timeout: 20000 });
    await page.locator('.message.assistant').last().screenshot({ path: join(ARTIFACTS, 'python-block.png') }).catch(() => {});
    const seen = await block.evaluate((el) => ({
      text: el.textContent,
      spans: [...el.querySelectorAll('span')].map((s) => ({ cls: s.className, text: s.textContent, color: getComputedStyle(s).color })),
    }));
    assert.equal(seen.text, code);
    assert.ok(seen.spans.every((s) => /^mtk\d+( mtk[a-z]+)*$/.test(s.cls)), JSON.stringify(seen.spans.map((s) => s.cls)));
    const colorOf = (text) => seen.spans.find((s) => s.text.trim() === text)?.color;
    const colours = new Set(seen.spans.map((s) => s.color));
    assert.ok(colours.size >= 3, `colours: ${[...colours].join(', ')}`);
    assert.notEqual(colorOf('def'), colorOf('soma'));
    assert.notEqual(colorOf('"ok"'), colorOf('print'));
    assert.notEqual(colorOf('# total'), colorOf('def'));
  });
});
