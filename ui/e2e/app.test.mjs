// Browser tests of the built UI against the real agent. Run with `npm run test:e2e`.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStaticServer } from './staticServer.mjs';
import { launchBrowser } from './browser.mjs';
import {
  AGENT_BIN,
  CHAT_SERVER_BIN,
  UI_DIR,
  freePort,
  LATIN1_BYTES,
  makeProject,
  ACCOUNT_PASSWORD,
  SERVICE_BIN,
  startAccountService,
  startAgent,
  startChatServer,
  waitFor,
} from './fixtures.mjs';

const ARTIFACTS = join(UI_DIR, 'e2e', 'artifacts');
const skipAll = !AGENT_BIN
  ? 'tavio-agent is not built (looked for build/release/bin/tavio-agent or $TAVIO_AGENT)'
  : !SERVICE_BIN
    ? 'tavio-server is not built (looked for build/release/bin/tavio-server or $TAVIO_SERVER)'
    : false;
const skipChat = skipAll || (CHAT_SERVER_BIN ? false : 'scripted-chat-server is not built (looked beside tavio-agent or $SCRIPTED_CHAT_SERVER)');
if (skipAll) console.log(`# skipping browser tests: ${skipAll}`);

describe('Tavio Code in a browser', { skip: skipAll }, () => {
  let web, chat, agent, account, project, browser, page, home;

  const shot = (name) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
  const text = (selector) => page.locator(selector).allInnerTexts();
  const systemTexts = () => text('.message.system .message-bubble');
  const send = async (line) => {
    const box = page.locator('.input-textarea');
    await box.waitFor({ state: 'visible' });
    await page.waitForFunction(() => {
      const box = document.querySelector('.input-textarea');
      return !box.disabled && !box.readOnly;
    });
    await box.fill(line);
    await box.press('Escape'); // close the command list so Enter sends
    await box.press('Enter');
  };
  const idle = () => page.locator('.status-label', { hasText: 'Pronto' }).waitFor({ timeout: 20000 });

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    home = mkdtempSync(join(tmpdir(), 'tavio-home-'));
    project = makeProject();
    web = await startStaticServer(join(UI_DIR, 'dist'));
    chat = skipChat ? null : await startChatServer();
    agent = await startAgent({ port: await freePort(), allowedOrigin: web.origin, proxyUrl: chat?.url, home });
    account = await startAccountService({ pageOrigin: web.origin, agentPort: agent.port });
    browser = await launchBrowser();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(web.origin + '/');
  });

  after(async () => {
    await browser?.close();
    await account?.close();
    await agent?.stop();
    await chat?.stop();
    await web?.close();
    project?.remove();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('"Sign in with Google" at a service without it stops waiting and shows what the service says', async () => {
    await page.evaluate((address) => localStorage.setItem('tavio-code-server', address), account.address);
    await page.reload();
    const opened = page.waitForEvent('popup');
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    const popup = await opened;
    await popup.waitForLoadState('domcontentloaded');
    assert.equal(popup.url(), `${account.address}/connect/google?from=taviocode`);
    await popup.close();
    await page.locator('.login-error', { hasText: 'Google sign-in is not available' }).waitFor();
    assert.equal(
      await page.locator('.login-error').innerText(),
      'Google sign-in is not available\nThis Tavio Code server runs on your own machine and has no Google sign-in.',
    );
    assert.equal(await page.locator('.login-waiting').count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Sign in with Google' }).isEnabled(), true);
    await shot('00-google-unavailable');
  });

  it('refuses wrong credentials and keys, then signs in with an API key and with e-mail and password', async () => {
    await page.getByText(/Server: /).click();
    await page.getByPlaceholder('http://127.0.0.1:8082').fill(account.address);
    await page.getByPlaceholder('Email').fill('ana@example.com');
    await page.getByPlaceholder('Password').fill('errada');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('.login-error', { hasText: 'Invalid email or password' }).waitFor();
    await page.getByRole('tab', { name: 'API Key' }).click();
    const key = page.getByPlaceholder(/^tav_x+$/);
    await key.fill('abc');
    await key.press('Enter');
    await page.locator('.login-error', { hasText: 'API key must start with tav_' }).waitFor();
    await key.fill('tav_e2e_bad');
    await key.press('Enter');
    await page.locator('.login-error', { hasText: 'Invalid API key' }).waitFor();
    await shot('01-sign-in-refused');
    assert.equal(await page.evaluate(() => localStorage.getItem('tavio-code-token')), null);

    await key.fill(account.apiKey);
    await key.press('Enter');
    await page.locator('.tavio-app').waitFor();
    await idle();
    assert.equal(await page.locator('.chat-user').innerText(), 'Ana Teste');

    // Signed out again by hand (the UI has no sign-out): e-mail and password.
    await page.evaluate(() => localStorage.removeItem('tavio-code-token'));
    await page.reload();
    await page.getByPlaceholder('Email').fill('ana@example.com');
    await page.getByPlaceholder('Password').fill(ACCOUNT_PASSWORD);
    await shot('02-sign-in');
    await page.getByPlaceholder('Password').press('Enter');
    await page.locator('.tavio-app').waitFor();
    await idle();
    const stored = await page.evaluate(() => ({ ...localStorage }));
    const token = stored['tavio-code-token'];
    assert.ok(token && token !== ACCOUNT_PASSWORD && token !== account.apiKey);
    const valid = await account.validate(token);
    assert.equal(valid.status, 200);
    assert.equal(valid.body.user.email, 'ana@example.com');
    assert.equal(stored['tavio-code-server'], account.address);
    assert.ok(!JSON.stringify(stored).includes(ACCOUNT_PASSWORD));
    await shot('03-app-empty');
  });

  it('with no folder open a chat message is answered by the UI, with no answer bubble', async () => {
    await send('ola, tudo bem?');
    await page.locator('.message.system', { hasText: 'Abra uma pasta de projeto primeiro.' }).waitFor();
    assert.equal(await page.locator('.message.assistant').count(), 0);
    assert.equal(await page.locator('.message.user').last().innerText(), 'ola, tudo bem?');
  });

  it('opens a project folder and shows its tree', async () => {
    page.once('dialog', (d) => d.accept(project.dir));
    await page.getByText('Abrir pasta...').click();
    for (const name of ['src', 'main.py', 'README.md', 'notes.txt']) {
      await page.locator('.tree-node .tree-name', { hasText: name }).first().waitFor();
    }
    assert.equal(await page.locator('.project-path').innerText(), project.dir);
  });

  it('views a file in the editor and saves it to disk', async () => {
    await page.locator('.tree-node', { hasText: 'notes.txt' }).click();
    await page.locator('.code-editor-panel .monaco-editor .view-lines', { hasText: 'primeira linha' }).waitFor();
    await page.locator('.code-editor-panel .view-lines').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('segunda linha');
    await page.locator('.modified-badge', { hasText: 'modificado' }).waitFor();
    await shot('04-editor');
    await page.keyboard.press('Control+s');
    await waitFor(() => readFileSync(join(project.dir, 'notes.txt'), 'utf8') === 'primeira linha\nsegunda linha', {
      what: 'the saved file on disk',
    });
    await page.locator('.message.system', { hasText: 'Arquivo salvo: notes.txt' }).waitFor();
    assert.equal(await page.locator('.modified-badge').count(), 0);
  });

  it('opens a file that is not UTF-8 read-only, says why, and never saves it', async () => {
    await page.locator('.tree-node', { hasText: 'latin1.txt' }).click();
    await page
      .locator('.code-editor-notice', { hasText: 'Somente leitura: o arquivo nao e texto UTF-8; salvar o substituiria.' })
      .waitFor();
    await page.locator('.code-editor-panel .view-lines').click();
    await page.keyboard.type('x');
    await page.keyboard.press('Control+s');
    assert.equal(await page.locator('.save-button').isDisabled(), true);
    assert.equal(await page.locator('.modified-badge').count(), 0);
    await shot('04b-read-only');
    // The agent answers in order: once the next file is on view, a save would have been answered.
    await page.locator('.tree-node', { hasText: 'notes.txt' }).click();
    await page.locator('.code-editor-panel .view-lines', { hasText: 'segunda linha' }).waitFor();
    assert.deepEqual(readFileSync(join(project.dir, 'latin1.txt')), LATIN1_BYTES);
    assert.equal(await page.locator('.message.system', { hasText: 'latin1.txt' }).count(), 0);
  });

  it('runs a chat turn with a tool call and a file write', { skip: skipChat }, async () => {
    await chat.addSteps([
      { tool_calls: [{ name: 'read_file', arguments: { absolute_path: join(project.dir, 'README.md') } }] },
      { content: 'Criei o modulo.', files: { 'src/util.py': 'def soma(a, b):\n    return a + b\n' } },
      { content: 'Tudo pronto.' },
    ]);
    await send('crie um modulo util');
    await page.locator('.tool-card.done', { hasText: 'read_file' }).waitFor({ timeout: 30000 });
    assert.match(await page.locator('.tool-card .tool-args').first().innerText(), /README\.md/);
    await page.locator('.file-edit-card', { hasText: 'src/util.py' }).waitFor();
    assert.match(await page.locator('.file-edit-card').innerText(), /novo/);
    await page.locator('.diff-viewer .diff-line.added', { hasText: 'def soma(a, b):' }).waitFor();
    await idle();
    assert.equal(readFileSync(join(project.dir, 'src', 'util.py'), 'utf8'), 'def soma(a, b):\n    return a + b\n');
    await page.locator('.tree-node .tree-name', { hasText: 'util.py' }).waitFor({ timeout: 10000 });
    assert.match(await page.locator('.message.assistant .message-bubble').last().innerText(), /Criei o modulo\.[\s\S]*Tudo pronto\./);
    await shot('05-chat-turn');
  });

  it('shows the model\'s reasoning in a closed block above the answer, thinking until the text comes', { skip: skipChat }, async () => {
    const reasoning = 'O usuario quer saber o que o projeto faz.\nO README diz: <b>Demo</b>.';
    // One piece of reasoning, then the text held back until the test has seen the block.
    await chat.addSteps([
      {
        match: 'o que faz este projeto',
        reasoning,
        piece_chars: 1000,
        pause_after: 2,
        pause_gate: 'reasoning-shown',
        content: 'Um projeto de teste.',
      },
    ]);
    await send('o que faz este projeto?');
    const answer = page.locator('.message.assistant').last();
    const block = answer.locator('.reasoning-block');
    await block.waitFor({ timeout: 30000 });
    const toggle = block.getByRole('button', { name: 'Raciocinio' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await block.getAttribute('aria-busy'), 'true');
    assert.equal(await block.locator('.thinking-dots').count(), 1);
    assert.equal(await answer.locator('.reasoning-text').count(), 0);
    assert.equal(await answer.locator('.thinking-indicator').count(), 0);
    await shot('05c-reasoning-thinking');

    await chat.openGate('reasoning-shown');
    await answer.locator('.message-bubble', { hasText: 'Um projeto de teste.' }).waitFor({ timeout: 20000 });
    await idle();
    assert.equal(await block.getAttribute('aria-busy'), null);
    assert.equal(await block.locator('.thinking-dots').count(), 0);
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await answer.locator('.reasoning-text').innerText(), reasoning);
    assert.equal(await answer.locator('.reasoning-text b').count(), 0);
    const above = await answer.locator('.message-bubble').evaluate((bubble) => {
      const body = bubble.querySelector('.reasoning-text');
      const text = bubble.querySelector('.text-run');
      return !!(body.compareDocumentPosition(text) & Node.DOCUMENT_POSITION_FOLLOWING);
    });
    assert.equal(above, true, 'the reasoning sits above the answer\'s text');
    await shot('05d-reasoning-open');
    await toggle.click();
    await answer.locator('.reasoning-text').waitFor({ state: 'detached' });
  });

  it('draws an answer\'s Markdown as it streams, runs nothing of its HTML, opens links in a new tab and copies a code block', { skip: skipChat }, async () => {
    const guide = `${web.origin}/guia?parte=1`;
    const code = 'def soma(a, b):\n    return a + b  # `ok` <b>\n\tfim = True\n';
    const wide = 'x'.repeat(400);
    const answer = [
      '# Plano de trabalho',
      '',
      'Isto e **importante** e *enfatico*, com `npm ci` e ~~velho~~.',
      'Uma palavra longa: ' + 'y'.repeat(600),
      '',
      '- primeiro',
      '- segundo',
      '',
      '1. um',
      '2. dois',
      '',
      '- [x] feito',
      '- [ ] por fazer',
      '',
      '| Nome | Valor |',
      '|:-----|------:|',
      '| a | 1 |',
      `| ${wide} | 22 |`,
      '',
      `Veja [o guia](${guide}) e [isto](javascript:window.__pwned=1).`,
      '',
      '<script>window.__pwned = 1</script>',
      '<img src="x" onerror="window.__pwned = 2"> <iframe src="javascript:window.__pwned = 3"></iframe>',
      '<style>.message-list { display: none }</style>',
      '',
      'Exemplo de funcao:',
      '',
      '```python',
      code + '```',
      '',
      'Fim.',
    ].join('\n');
    await chat.addSteps([{ match: 'mostre markdown', content: answer, piece_chars: 7 }]);
    await send('mostre markdown, por favor');
    const bubble = page.locator('.message.assistant .message-bubble').last();
    await bubble.locator('p', { hasText: 'Fim.' }).waitFor({ timeout: 30000 });
    await idle();

    assert.equal(await bubble.locator('h1').innerText(), 'Plano de trabalho');
    assert.deepEqual(
      await bubble.locator('p').first().evaluate((p) => ['strong', 'em', 'code', 'del'].map((t) => p.querySelector(t)?.textContent)),
      ['importante', 'enfatico', 'npm ci', 'velho'],
    );
    assert.deepEqual(await bubble.locator('ul:not(:has(.md-task)) > li').allInnerTexts(), ['primeiro', 'segundo']);
    assert.deepEqual(await bubble.locator('ol > li').allInnerTexts(), ['um', 'dois']);
    assert.deepEqual(await bubble.locator('li.md-task').allInnerTexts(), ['feito', 'por fazer']);
    assert.deepEqual(await bubble.locator('li.md-task input[type=checkbox]').evaluateAll((boxes) => boxes.map((b) => b.checked)), [true, false]);
    assert.deepEqual(await bubble.locator('th').allInnerTexts(), ['Nome', 'Valor']);
    assert.deepEqual(await bubble.locator('td').allInnerTexts(), ['a', '1', wide, '22']);

    // The raw HTML is there as text, and none of it became an element or ran.
    const text = await bubble.innerText();
    for (const written of ['<script>window.__pwned = 1</script>', '<img src="x" onerror="window.__pwned = 2">', '<style>']) {
      assert.ok(text.includes(written), `shows ${written}`);
    }
    assert.equal(await bubble.locator('script, img, iframe, style, object, embed').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('.message-list').isVisible(), true);
    assert.deepEqual(await bubble.locator('[href]').evaluateAll((links) => links.map((a) => a.getAttribute('href'))), [guide]);
    assert.ok(text.includes('[isto](javascript:window.__pwned=1)'));

    // Wide content stays inside the bubble: the table scrolls sideways, the long word breaks.
    const fit = await bubble.evaluate((b) => {
      const frame = b.querySelector('.md-table-frame');
      return { bubble: b.scrollWidth <= b.clientWidth, table: frame.scrollWidth > frame.clientWidth, scrolls: getComputedStyle(frame).overflowX };
    });
    assert.deepEqual(fit, { bubble: true, table: true, scrolls: 'auto' });

    // The code block: exactly the code, coloured by the editor (loaded while the page was idle).
    const block = bubble.locator('.code-block code');
    assert.equal(await block.textContent(), code);
    await bubble.locator('.code-block code.colored').waitFor({ timeout: 15000 });
    await shot('05e-markdown');

    // A link opens in a new tab; the page stays where it is.
    const before = page.url();
    const opened = page.waitForEvent('popup');
    await bubble.getByRole('link', { name: 'o guia' }).click();
    const popup = await opened;
    await popup.waitForLoadState('domcontentloaded');
    assert.equal(popup.url(), guide);
    await popup.close();
    assert.equal(page.url(), before);
    assert.equal(await bubble.locator('h1').count(), 1);

    // The copy button puts the block's exact text on the clipboard.
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web.origin });
    await page.evaluate(() => navigator.clipboard.writeText('antes'));
    await bubble.locator('.code-block-frame').hover();
    await bubble.getByRole('button', { name: 'Copiar codigo' }).click();
    await bubble.getByRole('button', { name: 'Copiado' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  });

  it('an error of the model service leaves no empty answer and offers the page it names', { skip: skipChat }, async () => {
    const modelPage = `${account.address}/dashboard/model`;
    await chat.addSteps([{ match: 'sem modelo', status: 503, error: `no upstream model configured: choose one at ${modelPage}` }]);
    await send('responda sem modelo');
    const error = page.locator('.message.system', { hasText: 'no upstream model configured' });
    await error.waitFor({ timeout: 20000 });
    const lastTwo = await page.locator('.message').evaluateAll((els) => els.slice(-2).map((e) => e.className));
    assert.deepEqual(lastTwo, ['message user', 'message system']);
    await shot('05b-model-error');
    const opened = page.waitForEvent('popup');
    await error.getByRole('button', { name: 'Configurar modelo\u2026' }).click();
    const popup = await opened;
    await popup.waitForLoadState('domcontentloaded');
    assert.equal(popup.url(), modelPage);
    await popup.close();
  });

  it('stops a turn while the model has not answered, by the stop button and by Escape', { skip: skipChat }, async () => {
    // Later requests carry the earlier user texts, so the answer to the follow-up comes first.
    await chat.addSteps([
      { match: 'depois da parada', content: 'Segunda resposta.' },
      { match: 'pare de novo', wait_for: 'stop-escape', content: 'Tambem tarde demais.' },
      { match: 'pare no meio', wait_for: 'stop-button', content: 'Resposta que chegou tarde.' },
    ]);
    const answers = page.locator('.message.assistant');
    const sendSize = await page.locator('.send-button').boundingBox();
    const requestCount = async () => (await chat.requests()).length;
    const modelAskedAfter = (count) =>
      waitFor(async () => (await requestCount()) > count, { what: 'the request to the model' });
    const editable = () =>
      page.evaluate(() => {
        const el = document.querySelector('.input-textarea');
        return !el.disabled && !el.readOnly;
      });

    let asked = await requestCount();
    await send('pare no meio desta resposta');
    const stop = page.getByRole('button', { name: 'Parar' });
    await stop.waitFor();
    await modelAskedAfter(asked);
    assert.equal(await stop.getAttribute('title'), 'Parar');
    const stopSize = await stop.boundingBox();
    assert.deepEqual([stopSize.width, stopSize.height], [sendSize.width, sendSize.height]);
    assert.equal(await editable(), false);
    await shot('06-stop-button');
    await stop.click();
    // The model is still holding its answer back: only the agent's stop can end the turn.
    await answers.last().locator('.message-bubble .interrupted-mark', { hasText: 'interrompido' }).waitFor();
    await idle();
    assert.equal(await editable(), true);
    assert.equal(await page.locator('.stop-button').count(), 0);
    await shot('07-stopped');
    await chat.openGate('stop-button');

    await send('e depois da parada?');
    await answers.last().locator('.message-bubble', { hasText: 'Segunda resposta.' }).waitFor({ timeout: 20000 });
    await idle();
    assert.equal(await page.locator('.interrupted-mark').count(), 1);

    asked = await requestCount();
    await send('pare de novo, por favor');
    await stop.waitFor();
    await modelAskedAfter(asked);
    assert.equal(await page.evaluate(() => document.activeElement?.className), 'input-textarea');
    await page.keyboard.press('Escape');
    await answers.last().locator('.interrupted-mark').waitFor();
    await idle();
    await chat.openGate('stop-escape');
    assert.equal(await editable(), true);
    assert.equal(await page.locator('.interrupted-mark').count(), 2);
    const texts = (await answers.allInnerTexts()).join('\n');
    assert.doesNotMatch(texts, /chegou tarde|tarde demais/);
  });

  it('answers a slash command typed with the suggestion list', async () => {
    const before = (await systemTexts()).length;
    const box = page.locator('.input-textarea');
    await box.fill('/hel');
    await page.locator('.suggestion-item.selected', { hasText: '/help' }).waitFor();
    await shot('08-suggestions');
    await box.press('Enter');
    assert.equal(await box.inputValue(), '/help ');
    await box.press('Enter');
    await waitFor(async () => (await systemTexts()).length > before, { what: 'the /help answer' });
    assert.match((await systemTexts()).at(-1), /\/help/);
    await idle();
  });

  it('sends a command from the menu bar', async () => {
    const before = (await systemTexts()).length;
    await page.getByRole('button', { name: 'Contexto', exact: true }).click();
    await page.locator('.menu-item', { hasText: 'Listar arquivos' }).hover();
    await shot('09-menu');
    await page.locator('.menu-item', { hasText: 'Listar arquivos' }).click();
    await waitFor(async () => (await systemTexts()).length > before, { what: 'the /ls answer' });
    assert.equal(await page.locator('.message.user .message-bubble').last().innerText(), '/ls');
    assert.match((await systemTexts()).at(-1), /README\.md/);
    await idle();
  });

  it('keeps the language chosen in the menu bar after a reload', async () => {
    await page.getByRole('button', { name: 'PT' }).click();
    assert.deepEqual(await text('.menu-trigger'), ['Session', 'Context', 'Code', 'Help']);
    await page.reload();
    await page.locator('.tavio-app').waitFor();
    assert.deepEqual(await text('.menu-trigger'), ['Session', 'Context', 'Code', 'Help']);
    await idle();
  });

  it('reconnects after the agent restarts and tells it the project again', async () => {
    // The reload above started with no project: open it again first.
    page.once('dialog', (d) => d.accept(project.dir));
    await page.getByText('Abrir pasta...').click();
    await page.locator('.tree-node .tree-name', { hasText: 'README.md' }).waitFor();
    await agent.stop();
    await agent.start();
    await idle();
    const before = (await systemTexts()).length;
    await waitFor(
      async () => {
        if ((await systemTexts()).length > before) return true;
        await send('/ls');
        await new Promise((r) => setTimeout(r, 1500));
        return (await systemTexts()).length > before;
      },
      { timeout: 20000, what: 'an answer after the restart' },
    );
    assert.match((await systemTexts()).at(-1), /README\.md/);
    await shot('10-after-reconnect');
  });
});

if (!existsSync(join(UI_DIR, 'dist', 'index.html')) && !skipAll) {
  console.log('# ui/dist is missing: run `npm run build` first');
}
