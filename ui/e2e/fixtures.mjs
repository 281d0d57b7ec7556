// Fixtures for the browser tests: the real agent, the scripted chat-completions server, the
// real account service behind a front that also passes the agent's WebSocket through, and a
// temporary project folder.
import { spawn } from 'node:child_process';
import { connect, createServer as createTcpServer } from 'node:net';
import { existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const REPO = resolve(UI_DIR, '..');

function firstExisting(candidates) {
  return candidates.find((p) => p && existsSync(p)) ?? null;
}

export const AGENT_BIN = firstExisting([process.env.TAVIO_AGENT, join(REPO, 'build/release/bin/tavio-agent')]);
export const SERVICE_BIN = firstExisting([
  process.env.TAVIO_SERVER,
  join(REPO, 'build/release/bin/tavio-server'),
  AGENT_BIN && join(dirname(AGENT_BIN), 'tavio-server'),
]);
export const CHAT_SERVER_BIN = firstExisting([
  process.env.SCRIPTED_CHAT_SERVER,
  join(REPO, 'build/release/bin/scripted-chat-server'),
  AGENT_BIN && join(dirname(AGENT_BIN), 'scripted-chat-server'),
]);

export async function freePort() {
  const srv = createTcpServer();
  await new Promise((ok) => srv.listen(0, '127.0.0.1', ok));
  const { port } = srv.address();
  await new Promise((ok) => srv.close(ok));
  return port;
}

export async function waitFor(check, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** The scripted chat-completions server; steps are added per test through its control route. */
export async function startChatServer() {
  const dir = mkdtempSync(join(tmpdir(), 'tavio-chat-'));
  const script = join(dir, 'script.json');
  writeFileSync(script, '[]');
  const child = spawn(CHAT_SERVER_BIN, [script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) ok(Number(line.trim()));
    });
    child.on('exit', (code) => fail(new Error(`scripted-chat-server exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    url: `${base}/v1/chat/completions`,
    async addSteps(steps) {
      const res = await fetch(`${base}/_script/steps`, { method: 'POST', body: JSON.stringify(steps) });
      if (!res.ok) throw new Error(`adding steps failed: ${res.status}`);
    },
    async requests() {
      return (await fetch(`${base}/_script/requests`)).json();
    },
    /** Lets the steps waiting on this gate (`wait_for`) answer. */
    async openGate(name) {
      const res = await fetch(`${base}/_script/gates/${encodeURIComponent(name)}`, { method: 'POST' });
      if (!res.ok) throw new Error(`opening gate ${name} failed: ${res.status}`);
    },
    async stop() {
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The real agent on a test port; `restart` stops it and starts it again on the same port. */
export async function startAgent({ port, allowedOrigin, proxyUrl, home }) {
  let child = null;
  const env = {
    ...process.env,
    AGENT_PORT: String(port),
    AGENT_HOST: '127.0.0.1',
    AGENT_ALLOWED_ORIGINS: allowedOrigin,
    PROXY_URL: proxyUrl ?? 'http://127.0.0.1:9/v1/chat/completions',
    HOME: home,
  };
  const start = async () => {
    child = spawn(AGENT_BIN, [], { env, stdio: ['ignore', 'ignore', process.env.E2E_AGENT_LOG ? 'inherit' : 'ignore'] });
    await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/health`)).ok, { what: 'the agent to answer /health' });
  };
  const stop = async () => {
    if (!child || child.exitCode !== null) return;
    const exited = new Promise((ok) => child.once('exit', ok));
    child.kill('SIGTERM');
    await exited;
  };
  await start();
  return { port, start, stop };
}

/** POSTs `body` as JSON (with the bearer `token` when given); answers the status and the parsed JSON answer. */
export async function postJson(url, body, token) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

/**
 * tavio-server on a free port with `dataDir`, after adding `user` (its first account, so the
 * owner) from the command line. Answers the child (with `port`) and its error output so far.
 */
export async function spawnService({ env, dataDir, user }) {
  await new Promise((ok, fail) => {
    const args = ['user', 'add', user.email, ...(user.name ? ['--name', user.name] : []), '--data-dir', dataDir];
    const add = spawn(SERVICE_BIN, args, { env, stdio: ['pipe', 'ignore', 'inherit'] });
    add.stdin.end(user.password + '\n');
    add.on('exit', (code) => (code === 0 ? ok() : fail(new Error(`tavio-server user add exited with ${code}`))));
  });
  const child = spawn(SERVICE_BIN, ['--port', '0', '--data-dir', dataDir], {
    env,
    stdio: ['ignore', 'pipe', process.env.E2E_AGENT_LOG ? 'inherit' : 'pipe'],
  });
  let log = '';
  child.stderr?.on('data', (d) => (log += d));
  child.port = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^tavio-server listening on http:\/\/127\.0\.0\.1:(\d+)\n/);
      if (m) ok(Number(m[1]));
    });
    child.on('exit', (code) => fail(new Error(`tavio-server exited with ${code}`)));
  });
  child.stdout.resume();
  return { child, log: () => log };
}

/**
 * The real account service (`tavio-server`) with a fresh data folder, behind a small front on
 * one port: WebSocket upgrades on /ws go to the agent and everything else to the service, so
 * the agent address the UI derives from the server address reaches the agent on its test port.
 * The account "ana@example.com" (name "Ana Teste", password ACCOUNT_PASSWORD) is added from
 * the command line and given one API key, `apiKey`.
 */
export const ACCOUNT_PASSWORD = 'segredo-e2e';

export async function startAccountService({ pageOrigin, agentPort }) {
  if (!SERVICE_BIN) throw new Error('tavio-server is not built (looked for build/release/bin/tavio-server or $TAVIO_SERVER)');
  const dataDir = mkdtempSync(join(tmpdir(), 'tavio-accounts-'));
  const env = { ...process.env, TAVIO_SERVER_ALLOWED_ORIGINS: pageOrigin, UPSTREAM_URL: '' };
  const { child } = await spawnService({
    env,
    dataDir,
    user: { email: 'ana@example.com', name: 'Ana Teste', password: ACCOUNT_PASSWORD },
  });
  const servicePort = child.port;

  // The front: the first request head of a connection chooses where the connection goes.
  const front = createTcpServer((socket) => {
    let head = Buffer.alloc(0);
    const choose = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0 && head.length < 65536) return;
      socket.off('data', choose);
      const text = head.subarray(0, end < 0 ? head.length : end).toString('latin1');
      const toAgent = /^GET \/ws[ ?]/.test(text) && /^upgrade:\s*websocket/im.test(text);
      const upstream = connect(toAgent ? agentPort : servicePort, '127.0.0.1', () => {
        upstream.write(head);
        upstream.pipe(socket);
        socket.pipe(upstream);
      });
      const drop = () => {
        socket.destroy();
        upstream.destroy();
      };
      upstream.on('error', drop);
      upstream.on('close', drop);
      socket.on('close', drop);
    };
    socket.on('data', choose);
    socket.on('error', () => socket.destroy());
  });
  await new Promise((ok) => front.listen(0, '127.0.0.1', ok));
  const address = `http://127.0.0.1:${front.address().port}`;

  // An API key made the way a user makes one: sign in, then create it with the token.
  const post = (path, body, token) => postJson(address + path, body, token);
  const signedIn = await post('/api/tavio/auth', { email: 'ana@example.com', password: ACCOUNT_PASSWORD });
  if (signedIn.status !== 200) throw new Error(`signing in to tavio-server failed: ${JSON.stringify(signedIn)}`);
  const made = await post('/api/tavio/keys', { label: 'e2e' }, signedIn.body.token);
  if (made.status !== 201) throw new Error(`creating an API key failed: ${JSON.stringify(made)}`);

  return {
    address,
    apiKey: made.body.key,
    validate: (token) => post('/api/tavio/validate', {}, token),
    close: async () => {
      await new Promise((ok) => front.close(ok));
      if (child.exitCode === null) {
        const exited = new Promise((ok) => child.once('exit', ok));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** A small project folder: a README, a source folder, a notes file and a Latin-1 text file. */
export const LATIN1_BYTES = Buffer.from('caf\u00e9 com a\u00e7\u00facar\n', 'latin1');

export function makeProject() {
  const dir = mkdtempSync(join(tmpdir(), 'tavio-project-'));
  mkdirSync(join(dir, 'src'));
  writeFileSync(join(dir, 'README.md'), '# Demo\n\nUm projeto de teste.\n');
  writeFileSync(join(dir, 'src', 'main.py'), 'print("ola")\n');
  writeFileSync(join(dir, 'notes.txt'), 'primeira linha\n');
  writeFileSync(join(dir, 'latin1.txt'), LATIN1_BYTES);
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
