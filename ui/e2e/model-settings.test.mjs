// Browser test of the account service's model page (/dashboard/model): it refuses anyone but the
// owner, and the owner lists the upstream's models, saves, and tests, with the key never shown
// again. Runs against the real tavio-server and a small upstream in this process.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './browser.mjs';
import { SERVICE_BIN, UI_DIR, postJson, spawnService } from './fixtures.mjs';

const ARTIFACTS = join(UI_DIR, 'e2e', 'artifacts');
const OWNER = { email: 'dona@example.com', password: 'senha-da-dona' };
const OTHER = { email: 'outro@example.com', password: 'senha-do-outro' };
const UPSTREAM_KEY = 'sk-e2e-upstream-0123456789wxyz';
const skip = SERVICE_BIN ? false : 'tavio-server is not built (looked for build/release/bin/tavio-server or $TAVIO_SERVER)';
if (skip) console.log(`# skipping the model page test: ${skip}`);

/** An OpenAI-compatible upstream: chats answer "Pronto", /models lists two models; a wrong key gets 401. */
async function startUpstream() {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? '', body });
      const send = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.headers.authorization !== `Bearer ${UPSTREAM_KEY}`) return send(401, { error: { message: 'invalid api key' } });
      if (req.method === 'GET' && req.url === '/v1/models') {
        return send(200, { object: 'list', data: [{ id: 'llama3:8b', object: 'model' }, { id: 'qwen2.5-coder', object: 'model' }] });
      }
      if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        return send(200, { choices: [{ message: { role: 'assistant', content: 'Pronto' } }] });
      }
      send(404, { error: { message: 'no such route' } });
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}/v1`, seen, close: () => new Promise((ok) => server.close(ok)) };
}

/** tavio-server on a free port with a fresh data folder, no upstream in its environment, and OWNER as its owner. */
async function startService() {
  const dataDir = mkdtempSync(join(tmpdir(), 'tavio-model-page-'));
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith('UPSTREAM_')) delete env[name];
  const { child, log } = await spawnService({ env, dataDir, user: OWNER });
  const port = child.port;
  const address = `http://127.0.0.1:${port}`;
  const post = (path, body, token) => postJson(address + path, body, token);
  return {
    address,
    dataDir,
    post,
    log,
    close: async () => {
      if (child.exitCode === null) {
        const exited = new Promise((ok) => child.once('exit', ok));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

describe('the model page of the account service', { skip }, () => {
  let upstream, service, browser, page;
  const shot = (name) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });
  const signIn = async ({ email, password }) => {
    await page.getByPlaceholder('Email').fill(email);
    await page.getByPlaceholder('Password').fill(password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('#app').waitFor({ state: 'visible' });
  };

  before(async () => {
    mkdirSync(ARTIFACTS, { recursive: true });
    upstream = await startUpstream();
    service = await startService();
    const owner = await service.post('/api/tavio/auth', OWNER);
    assert.equal(owner.status, 200);
    const added = await service.post('/api/tavio/users', OTHER, owner.body.token);
    assert.equal(added.status, 201, JSON.stringify(added.body));
    browser = await launchBrowser();
    page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(service.address + '/dashboard/model');
  });

  after(async () => {
    await browser?.close();
    await service?.close();
    await upstream?.close();
  });

  it('asks for a sign-in and refuses an account that does not own the service', async () => {
    assert.equal(await page.locator('#signin').isVisible(), true);
    assert.equal(await page.locator('#settings').isVisible(), false);
    await signIn(OTHER);
    await page.locator('#refused', { hasText: 'Only the owner account can change the model service' }).waitFor();
    assert.equal(await page.locator('#settings').isVisible(), false);
    assert.equal(await page.locator('#url').count(), 1, 'the form is in the page, only hidden');
    await shot('model-page-refused');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.locator('#signin').waitFor({ state: 'visible' });
    assert.deepEqual(upstream.seen, [], 'nothing reached the upstream');
  });

  it('lets the owner list the upstream models, save and test, and never shows the key again', async () => {
    await signIn(OWNER);
    await page.locator('#settings').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#key-state').innerText(), 'No key is saved.');

    await page.locator('#url').fill(upstream.base);
    await page.locator('#api-key').fill(UPSTREAM_KEY);
    await page.getByRole('button', { name: "List the upstream's models" }).click();
    await page.locator('#listed button', { hasText: 'qwen2.5-coder' }).click();
    assert.equal(await page.locator('input[data-model="q7-pro"]').inputValue(), 'qwen2.5-coder');
    await page.locator('input[data-model="q7-flash"]').fill('llama3:8b');

    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('#notice', { hasText: 'Saved. New chats use these settings.' }).waitFor();
    assert.equal(await page.locator('#api-key').inputValue(), '');
    assert.equal(await page.locator('#key-state').innerText(), 'A key is saved: \u2022\u2022\u2022\u2022wxyz');
    assert.equal((await page.content()).includes(UPSTREAM_KEY), false);
    assert.equal(statSync(join(service.dataDir, 'upstream.json')).mode & 0o777, 0o600);

    await page.locator('#test-model').selectOption('q7-pro');
    await page.getByRole('button', { name: 'Test' }).click();
    await page.locator('#test-result', { hasText: 'The upstream answered (qwen2.5-coder): Pronto' }).waitFor();
    await shot('model-page-saved');
    const test = upstream.seen.find((r) => r.method === 'POST');
    assert.equal(test.authorization, `Bearer ${UPSTREAM_KEY}`, 'the saved key is used when the field is left empty');
    assert.equal(JSON.parse(test.body).model, 'qwen2.5-coder');

    // A reload shows the saved settings, still without the key.
    await page.reload();
    await page.locator('#settings').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#url').inputValue(), upstream.base);
    assert.equal(await page.locator('input[data-model="q7-flash"]').inputValue(), 'llama3:8b');
    assert.equal(await page.locator('#key-state').innerText(), 'A key is saved: \u2022\u2022\u2022\u2022wxyz');
    assert.equal((await page.content()).includes(UPSTREAM_KEY), false);
    assert.equal(service.log().includes(UPSTREAM_KEY), false, 'the key is never logged');

    // The gateway sends chats there at once.
    const chat = await service.post('/q7/v1/chat/completions', { model: 'q7-flash', messages: [{ role: 'user', content: 'oi' }] });
    assert.equal(chat.status, 200);
    assert.equal(chat.body.choices[0].message.content, 'Pronto');
    assert.equal(JSON.parse(upstream.seen.at(-1).body).model, 'llama3:8b');
  });
});
