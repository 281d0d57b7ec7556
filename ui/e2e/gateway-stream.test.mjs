// The chat-completions gateway of tavio-server as a real OpenAI client sees it: the `openai`
// package asks for streamed and whole chats through the gateway, which relays them from the
// scripted chat-completions server. No browser.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import OpenAI from 'openai';
import { CHAT_SERVER_BIN, SERVICE_BIN, postJson, spawnService, startChatServer } from './fixtures.mjs';

const OWNER = { email: 'gateway@example.com', password: 'senha-do-gateway' };
const TEXT = 'Streamed through the gateway, piece by piece, under the name the client asked for.';
const skip = SERVICE_BIN && CHAT_SERVER_BIN ? false : 'tavio-server or scripted-chat-server is not built';
if (skip) console.log(`# skipping the gateway stream test: ${skip}`);

describe('the gateway with the openai client', { skip }, () => {
  let chat;
  let service;
  let dataDir;
  let client;

  before(async () => {
    chat = await startChatServer();
    dataDir = mkdtempSync(join(tmpdir(), 'tavio-gateway-'));
    const env = { ...process.env };
    for (const name of Object.keys(env)) if (name.startsWith('UPSTREAM_')) delete env[name];
    Object.assign(env, { UPSTREAM_URL: chat.url, UPSTREAM_MODEL: 'up-default', UPSTREAM_MODEL_Q7_PRO: 'up-pro' });
    ({ child: service } = await spawnService({ env, dataDir, user: OWNER }));
    const address = `http://127.0.0.1:${service.port}`;

    // An API key made the way a user makes one; the client sends it as any OpenAI client does.
    const post = (path, body, token) => postJson(address + path, body, token);
    const signedIn = await post('/api/tavio/auth', OWNER);
    assert.equal(signedIn.status, 200);
    const key = await post('/api/tavio/keys', { label: 'openai client' }, signedIn.body.token);
    assert.equal(key.status, 201);
    client = new OpenAI({ baseURL: `${address}/q7/v1`, apiKey: key.body.key, maxRetries: 0, timeout: 30000 });
  });

  after(async () => {
    if (service && service.exitCode === null) {
      const exited = new Promise((ok) => service.once('exit', ok));
      service.kill('SIGTERM');
      await exited;
    }
    await chat?.stop();
    if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  });

  const lastRequest = async () => JSON.parse((await chat.requests()).at(-1).body);

  it('streams the chunks in order under the asked model, then the usage', async () => {
    await chat.addSteps([{ content: TEXT, piece_chars: 7, piece_delay_ms: 2 }]);
    const stream = await client.chat.completions.create({
      model: 'q7-pro',
      messages: [{ role: 'user', content: 'hi' }],
      stream: true,
      stream_options: { include_usage: true },
    });
    const pieces = [];
    const models = new Set();
    let finish = null;
    let usage = null;
    for await (const chunk of stream) {
      models.add(chunk.model);
      for (const choice of chunk.choices) {
        if (choice.delta?.content) pieces.push(choice.delta.content);
        finish = choice.finish_reason ?? finish;
      }
      if (chunk.usage) usage = chunk.usage;
    }
    assert.equal(pieces.join(''), TEXT);
    assert.equal(pieces.length, Math.ceil(TEXT.length / 7), 'one chunk per piece the upstream sent');
    assert.deepEqual([...models], ['q7-pro']);
    assert.equal(finish, 'stop');
    assert.ok(usage && usage.total_tokens > 0, JSON.stringify(usage));

    const sent = await lastRequest();
    assert.equal(sent.stream, true);
    assert.equal(sent.model, 'up-pro');
  });

  it('streams tool calls that the SDK puts back together', async () => {
    await chat.addSteps([{ tool_calls: [{ name: 'read_file', arguments: { path: 'src/main.py' } }], piece_chars: 5 }]);
    const stream = client.chat.completions.stream({
      model: 'q7-flash',
      messages: [{ role: 'user', content: 'read it' }],
      tools: [{ type: 'function', function: { name: 'read_file', parameters: { type: 'object' } } }],
    });
    const done = await stream.finalChatCompletion();
    assert.equal(done.model, 'q7-flash');
    assert.equal(done.choices[0].finish_reason, 'tool_calls');
    const [call] = done.choices[0].message.tool_calls;
    assert.equal(call.function.name, 'read_file');
    assert.deepEqual(JSON.parse(call.function.arguments), { path: 'src/main.py' });
  });

  it('answers a chat without a stream whole, under the asked model', async () => {
    await chat.addSteps([{ content: TEXT }]);
    const answer = await client.chat.completions.create({ model: 'q7-pro', messages: [{ role: 'user', content: 'hi' }] });
    assert.equal(answer.model, 'q7-pro');
    assert.equal(answer.choices[0].message.content, TEXT);
    assert.notEqual((await lastRequest()).stream, true);
  });

  it('reports an upstream error before the stream begins as an API error with its status', async () => {
    await chat.addSteps([{ status: 429, error: 'slow down' }]);
    await assert.rejects(
      client.chat.completions.create({ model: 'q7-pro', messages: [{ role: 'user', content: 'hi' }], stream: true }),
      (error) => error instanceof OpenAI.APIError && error.status === 429 && /slow down/.test(error.message),
    );
  });

  it('fails a stream the upstream broke off, after the chunks that came', async () => {
    await chat.addSteps([{ content: TEXT, piece_chars: 7, cut_after: 3 }]);
    const stream = await client.chat.completions.create({
      model: 'q7-pro',
      messages: [{ role: 'user', content: 'hi' }],
      stream: true,
    });
    const pieces = [];
    await assert.rejects(async () => {
      for await (const chunk of stream) pieces.push(chunk.choices[0]?.delta?.content ?? '');
    });
    assert.equal(pieces.join(''), TEXT.slice(0, 14), 'the role chunk and two pieces of text');
  });
});
