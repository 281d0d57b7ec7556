// Browser test of kept conversations against the real agent: two turns that write files, the
// agent restarted with the same home folder, the conversation resumed from the Session menu and
// rewound to its first message. Run with `npm run test:e2e`.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStaticServer } from './staticServer.mjs';
import { launchBrowser } from './browser.mjs';
import { AGENT_BIN, CHAT_SERVER_BIN, UI_DIR, freePort, makeProject, startAgent, startChatServer, waitFor } from './fixtures.mjs';

const ARTIFACTS = join(UI_DIR, 'e2e', 'artifacts');
const skip = !AGENT_BIN
  ? 'tavio-agent is not built (looked for build/release/bin/tavio-agent or $TAVIO_AGENT)'
  : !CHAT_SERVER_BIN
    ? 'scripted-chat-server is not built (looked beside tavio-agent or $SCRIPTED_CHAT_SERVER)'
    : false;
if (skip) console.log(`# skipping the conversations test: ${skip}`);

const FIRST = 'primeiro pedido: crie calc.py e mude notes.txt';
const SECOND = 'segundo pedido: mude os dois de novo';
const NOTES_BEFORE = 'primeira linha\n'; // as makeProject writes it

describe('a kept conversation in the browser', { skip }, () => {
  let web, chat, agent, project, browser, page, home;

  const shot = (name) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
  const read = (path) => readFileSync(join(project.dir, path), 'utf8');
  const idle = () => page.locator('.status-label', { hasText: 'Pronto' }).waitFor({ timeout: 30000 });
  const box = () => page.locator('.input-textarea');
  const send = async (line) => {
    await page.waitForFunction(() => {
      const el = document.querySelector('.input-textarea');
      return el && !el.disabled && !el.readOnly;
    });
    await box().fill(line);
    await box().press('Escape'); // close a command list so Enter sends
    await box().press('Enter');
  };
  const userBubbles = () => page.locator('.message.user .message-bubble').allInnerTexts();
  /** The user texts of the agent's last request to the model. */
  const lastRequestUserTexts = async () => {
    const requests = await chat.requests();
    const body = JSON.parse(requests.at(-1).body);
    return body.messages.filter((m) => m.role === 'user').map((m) => m.content);
  };

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    home = mkdtempSync(join(tmpdir(), 'tavio-home-'));
    project = makeProject();
    web = await startStaticServer(join(UI_DIR, 'dist'));
    chat = await startChatServer();
    agent = await startAgent({ port: await freePort(), allowedOrigin: web.origin, proxyUrl: chat.url, home });
    browser = await launchBrowser();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    // Signed in by storage, with the agent's own address as the server address: the UI derives
    // ws://127.0.0.1:<port>/ws from it, so no account service is needed.
    await page.addInitScript((server) => {
      localStorage.setItem('tavio-code-token', 'e2e');
      localStorage.setItem('tavio-code-server', server);
    }, `http://127.0.0.1:${agent.port}`);
    await page.goto(web.origin + '/');
    await page.locator('.tavio-app').waitFor();
    await idle();
    page.once('dialog', (d) => d.accept(project.dir));
    await page.getByText('Abrir pasta...').click();
    await page.locator('.tree-node .tree-name', { hasText: 'notes.txt' }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await chat?.stop();
    await web?.close();
    project?.remove();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('two turns write files; each user message is numbered by the agent and offers Rewind here', async () => {
    await chat.addSteps([
      { match: 'primeiro pedido', content: 'Criei calc.py.', files: { 'calc.py': 'v = 1\n', 'notes.txt': 'um\n' } },
      { content: 'Pronto um.' },
    ]);
    await send(FIRST);
    await page.locator('.file-edit-card', { hasText: 'calc.py' }).waitFor({ timeout: 30000 });
    await idle();
    assert.equal(read('calc.py'), 'v = 1\n');
    assert.equal(read('notes.txt'), 'um\n');

    await chat.addSteps([
      { match: 'segundo pedido', content: 'Mudei os dois.', files: { 'calc.py': 'v = 2\n', 'notes.txt': 'dois\n' } },
      { content: 'Pronto dois.' },
    ]);
    await send(SECOND);
    await page.locator('.message.assistant').nth(1).locator('.file-edit-card', { hasText: 'notes.txt' }).waitFor({ timeout: 30000 });
    await idle();
    assert.equal(read('calc.py'), 'v = 2\n');
    assert.equal(read('notes.txt'), 'dois\n');
    await page.locator('.message.user .rewind-button').nth(1).waitFor({ state: 'attached' });
    assert.equal(await page.locator('.message.user .rewind-button').count(), 2);
  });

  it('after a restart of the agent (same home folder) the Session menu lists the conversation and a click resumes it', async () => {
    await agent.stop();
    await agent.start();
    // The new session is not that conversation: the chat on screen loses its rewind actions.
    await page.locator('.message.user .rewind-button').first().waitFor({ state: 'detached', timeout: 20000 });
    await idle();

    await page.getByRole('button', { name: 'Sessao', exact: true }).click();
    await page.locator('.menu-item', { hasText: 'Conversas anteriores\u2026' }).click();
    const dialog = page.getByRole('dialog', { name: 'Conversas anteriores' });
    const rows = dialog.locator('.conversation-row');
    await rows.first().waitFor({ timeout: 20000 });
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().locator('.conversation-title').innerText(), /^primeiro pedido/);
    assert.match(await rows.first().locator('.conversation-meta').innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d \u00B7 2 mensagens$/);
    assert.equal(await rows.first().locator('.conversation-current').count(), 0);
    await shot('11-conversations-list');
    await rows.first().click();

    await page.locator('.message.system', { hasText: 'Conversation resumed: 2 messages' }).waitFor({ timeout: 20000 });
    await idle();
    assert.deepEqual(await userBubbles(), [FIRST, SECOND]);
    const answers = page.locator('.message.assistant');
    assert.equal(await answers.count(), 2);
    assert.match(await answers.nth(0).locator('.message-bubble').innerText(), /Criei calc\.py\.[\s\S]*Pronto um\./);
    assert.deepEqual(
      (await answers.nth(1).locator('.file-edit-path').allInnerTexts()).sort(),
      ['calc.py', 'notes.txt'],
    );
    // A kept edit's card opens its diff in the right panel.
    await answers.nth(1).locator('.file-edit-card', { hasText: 'notes.txt' }).click();
    await page.locator('.diff-viewer .diff-line.added', { hasText: 'dois' }).waitFor();
    await page.locator('.diff-viewer .diff-line.removed', { hasText: 'um' }).waitFor();
    assert.equal(await page.locator('.message.user .rewind-button').count(), 2);
    await shot('12-conversation-resumed');
  });

  it('Rewind here on the first message names the files, puts them back and leaves its text in the input box', async () => {
    const first = page.locator('.message.user').first();
    await first.hover();
    await first.getByRole('button', { name: 'Voltar aqui' }).click();
    const confirm = page.getByRole('alertdialog', { name: 'Voltar a conversa para antes desta mensagem?' });
    await confirm.waitFor();
    assert.deepEqual((await confirm.locator('.rewind-files li').allInnerTexts()).sort(), ['calc.py', 'notes.txt']);
    await shot('13-rewind-confirm');
    await confirm.getByRole('button', { name: 'Voltar aqui' }).click();

    await waitFor(() => !existsSync(join(project.dir, 'calc.py')) && read('notes.txt') === NOTES_BEFORE, {
      timeout: 20000,
      what: 'the files as they were before the first answer',
    });
    await idle();
    assert.equal(await box().inputValue(), FIRST);
    assert.deepEqual(await userBubbles(), [], 'the conversation is cut before its first message');
    await shot('14-rewound');

    // Sent again as it stands, the message goes with none of what followed it before.
    await chat.addSteps([{ match: 'primeiro pedido', content: 'De novo.' }]);
    await box().press('Enter');
    await page.locator('.message.assistant .message-bubble', { hasText: 'De novo.' }).waitFor({ timeout: 30000 });
    await idle();
    assert.deepEqual(await lastRequestUserTexts(), [FIRST]);
  });
});
