// Fixtures for the browser tests: the real agent, the scripted chat-completions server,
// a fake account service (which also passes the agent's WebSocket through, so the agent
// address derived from the server address reaches the agent on its test port), and a
// temporary project folder.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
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

/**
 * The fake account service: e-mail "ana@example.com" with password "segredo", or the API key
 * "tav_e2e_good", sign in; everything else is refused. WebSocket upgrades on /ws are passed to
 * the agent, so the UI's agent address (the same host and port, "/ws") reaches it.
 */
export async function startAccountService({ pageOrigin, agentPort }) {
  const user = { name: 'Ana Teste', email: 'ana@example.com' };
  const cors = {
    'Access-Control-Allow-Origin': pageOrigin,
    'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    'Access-Control-Allow-Methods': 'POST, OPTIONS',
  };
  const server = createServer(async (req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    let body = '';
    for await (const chunk of req) body += chunk;
    const reply = (status, value) => {
      res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'POST' && req.url === '/api/tavio/auth') {
      let data = {};
      try {
        data = JSON.parse(body);
      } catch {
        reply(400, { error: 'Malformed body' });
        return;
      }
      if (data.email === 'ana@example.com' && data.password === 'segredo') return reply(200, { token: 'tok-password', user });
      if (data.api_key === 'tav_e2e_good') return reply(200, { token: 'tok-key', user });
      return reply(401, { error: data.api_key !== undefined ? 'Invalid API key' : 'Invalid credentials' });
    }
    if (req.method === 'POST' && req.url === '/api/tavio/validate') return reply(200, { valid: false });
    reply(404, { error: 'not found' });
  });
  server.on('upgrade', (req, socket, head) => {
    const upstream = connect(agentPort, '127.0.0.1', () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      upstream.write(lines.join('\r\n') + '\r\n\r\n');
      if (head?.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    const drop = () => {
      socket.destroy();
      upstream.destroy();
    };
    upstream.on('error', drop);
    socket.on('error', drop);
    upstream.on('close', drop);
    socket.on('close', drop);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    address: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(ok);
      }),
  };
}

/** A small project folder: a README, a source folder and a notes file. */
export function makeProject() {
  const dir = mkdtempSync(join(tmpdir(), 'tavio-project-'));
  mkdirSync(join(dir, 'src'));
  writeFileSync(join(dir, 'README.md'), '# Demo\n\nUm projeto de teste.\n');
  writeFileSync(join(dir, 'src', 'main.py'), 'print("ola")\n');
  writeFileSync(join(dir, 'notes.txt'), 'primeira linha\n');
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
