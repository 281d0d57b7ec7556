import { afterEach, beforeEach, describe, expect, it, test, vi } from 'vitest';
import { AgentConnection } from './AgentConnection';
import { useAppStore } from '../store/appStore';
import { FakeSocket } from '../test/fakeSocket';


const store = () => useAppStore.getState();
let conn: AgentConnection;
const latest = () => FakeSocket.all[FakeSocket.all.length - 1];

function connected(): FakeSocket {
  conn.connect();
  latest().open();
  return latest();
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  conn = new AgentConnection((url) => new FakeSocket(url));
});

afterEach(() => {
  conn.teardown();
  vi.useRealTimers();
});

describe('address', () => {
  test.each([
    [{ wsUrl: 'ws://cfg/ws' }, 'https://stored', 'ws://cfg/ws'],
    [null, 'https://stored:8082', 'wss://stored:8083/ws'],
    [null, null, 'ws://127.0.0.1:8083/ws'],
  ])('config %j, stored %j -> %s', (config, stored, expected) => {
    useAppStore.setState({ serverConfig: config });
    if (stored) localStorage.setItem('tavio-code-server', stored);
    conn.connect();
    expect(latest().url).toBe(expected);
  });
});

describe('lifecycle', () => {
  it('opening sets idle and sends nothing without a project', () => {
    store().setStatus('thinking');
    const s = connected();
    expect(store().status).toBe('idle');
    expect(s.sent).toEqual([]);
  });

  it('opening with a project asks for its tree and its kept conversations', () => {
    store().setProjectPath('/home/u/p');
    const s = connected();
    expect(s.sent).toEqual([{ type: 'browse_files', path: '/home/u/p' }, { type: 'list_conversations' }]);
  });

  it('retries 3000 ms after every close, forever, and re-announces the project', () => {
    store().setProjectPath('/p');
    const s1 = connected();
    store().setStatus('thinking');
    s1.drop();
    expect(store().status).toBe('thinking');
    vi.advanceTimersByTime(2999);
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all).toHaveLength(2);
    latest().drop(); // agent still away
    vi.advanceTimersByTime(3000);
    expect(FakeSocket.all).toHaveLength(3);
    latest().open();
    expect(store().status).toBe('idle');
    expect(latest().sent).toEqual([{ type: 'browse_files', path: '/p' }, { type: 'list_conversations' }]);
  });

  it('an error closes the socket, which leads to a retry', () => {
    conn.connect();
    latest().onerror?.({} as Event);
    expect(FakeSocket.all[0].closed).toBe(true);
    vi.advanceTimersByTime(3000);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('does not open a second socket while one is open', () => {
    connected();
    conn.connect();
    expect(FakeSocket.all).toHaveLength(1);
  });

  it('teardown closes the socket and cancels the pending retry', () => {
    const s = connected();
    conn.teardown();
    expect(s.closed).toBe(true);
    vi.advanceTimersByTime(10000);
    expect(FakeSocket.all).toHaveLength(1);

    const c2 = new AgentConnection((url) => new FakeSocket(url));
    c2.connect();
    latest().drop(); // retry pending
    c2.teardown();
    vi.advanceTimersByTime(10000);
    expect(FakeSocket.all).toHaveLength(2);
  });
});

describe('sending', () => {
  it('drops messages while the socket is not open', () => {
    conn.connect();
    conn.browseFiles('/x');
    expect(latest().sent).toEqual([]);
  });

  test.each([
    ['browseFiles', () => conn.browseFiles('/abs'), { type: 'browse_files', path: '/abs' }],
    ['viewFile', () => conn.viewFile('src/a.ts'), { type: 'view_file', path: 'src/a.ts' }],
    ['addContext', () => conn.addContext(['a']), { type: 'add_context', paths: ['a'] }],
    ['removeContext', () => conn.removeContext(['a']), { type: 'remove_context', paths: ['a'] }],
    ['saveFile', () => conn.saveFile('a', 'txt'), { type: 'save_file', path: 'a', content: 'txt' }],
    ['cancel', () => conn.cancel(), { type: 'cancel' }],
  ])('%s', (_name, act, expected) => {
    const s = connected();
    act();
    expect(s.sent).toEqual([expected]);
  });

  it('sendMessage adds the user and an empty assistant message, clears the buffer, then sends', () => {
    const s = connected();
    store().appendStreaming('stale');
    conn.sendMessage('/help', '/p');
    expect(store().messages.map((m) => [m.role, m.content])).toEqual([
      ['user', '/help'],
      ['assistant', ''],
    ]);
    expect(store().messages[1]).toMatchObject({ toolCalls: [], fileEdits: [] });
    expect(store().streamingContent).toBe('');
    expect(s.sent).toEqual([{ type: 'message', content: '/help', project_path: '/p' }]);
  });

  it('sendMessage shows a spawned subagent\'s key masked and sends it as typed', () => {
    const s = connected();
    conn.sendMessage('/agent spawn anthropic opus sk-ant-secret', '/p');
    expect(store().messages[0].content).toBe('/agent spawn anthropic opus ••••');
    expect(JSON.stringify(store().messages)).not.toContain('sk-ant-secret');
    expect(s.sent).toEqual([{ type: 'message', content: '/agent spawn anthropic opus sk-ant-secret', project_path: '/p' }]);
  });

  it('sendMessage while disconnected keeps the messages and the status', () => {
    conn.sendMessage('hi', '/p');
    expect(store().messages).toHaveLength(2);
    expect(store().status).toBe('idle');
  });

  test.each([
    ['pt', 'Abra uma pasta de projeto primeiro.'],
    ['en', 'Open a project folder first.'],
  ] as const)('with no folder open a chat message is answered by the UI (%s) and never sent', (lang, text) => {
    const s = connected();
    store().setLang(lang);
    conn.sendMessage('explique o projeto', '');
    expect(store().messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'explique o projeto'],
      ['system', text],
    ]);
    expect(s.sent).toEqual([]);
    expect(store().status).toBe('idle');
  });

  it('with no folder open a command still goes to the agent', () => {
    const s = connected();
    conn.sendMessage('/help', '');
    expect(store().messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(s.sent).toEqual([{ type: 'message', content: '/help', project_path: '' }]);
  });
});

describe('incoming messages', () => {
  let s: FakeSocket;
  beforeEach(() => {
    s = connected();
    conn.sendMessage('do it', '/p');
  });
  const assistantMsg = () => store().messages.filter((m) => m.role === 'assistant').at(-1)!;
  const systemTexts = () => store().messages.filter((m) => m.role === 'system').map((m) => m.content);

  test.each([
    ['thinking', 'thinking'],
    ['cancelled', 'idle'],
    ['whatever', 'executing'],
  ])('status %s gives %s', (value, expected) => {
    store().setStatus('executing');
    s.receive({ type: 'status', status: value });
    expect(store().status).toBe(expected);
  });

  it('a turn: text, tool call, more text, file edit, done', () => {
    s.receive({ type: 'status', status: 'thinking' });
    s.receive({ type: 'content_delta', content: 'Vou ler ' });
    s.receive({ type: 'content_delta', content: 'o arquivo.' });
    expect(store().streamingContent).toBe('Vou ler o arquivo.');
    s.receive({ type: 'tool_call_start', tool: 'read_file', call_id: 'c1', args: { absolute_path: '/p/a.ts' } });
    expect(store().status).toBe('executing');
    expect(assistantMsg().content).toBe('Vou ler o arquivo.');
    expect(assistantMsg().toolCalls).toEqual([
      { callId: 'c1', tool: 'read_file', args: { absolute_path: '/p/a.ts' }, status: 'running' },
    ]);
    s.receive({ type: 'tool_call_result', tool: 'read_file', call_id: 'c1', result: 'abc' });
    expect(assistantMsg().toolCalls![0]).toMatchObject({ status: 'done', result: 'abc' });
    s.receive({ type: 'content_delta', content: ' Pronto.' });
    s.receive({
      type: 'file_edit', call_id: 'auto_aaaaaaaaaaaa', path: 'b.ts', is_new: true,
      original: '', modified: 'x\n', diff: '--- a/b.ts\n+++ b/b.ts\n@@ -0,0 +1 @@\n+x', additions: 1, deletions: 0,
    });
    const edit = { callId: 'auto_aaaaaaaaaaaa', path: 'b.ts', isNew: true, diff: '--- a/b.ts\n+++ b/b.ts\n@@ -0,0 +1 @@\n+x', additions: 1, deletions: 0 };
    expect(assistantMsg().content).toBe('Vou ler o arquivo. Pronto.');
    expect(assistantMsg().fileEdits).toEqual([edit]);
    expect(store()).toMatchObject({ viewingDiff: edit, rightPanelOpen: true });
    s.receive({ type: 'content_delta', content: ' Fim.' });
    s.receive({ type: 'done', usage: { rounds: 2 } });
    expect(store().status).toBe('idle');
    expect(assistantMsg().content).toBe('Vou ler o arquivo. Pronto. Fim.');
    expect(store().messages).toHaveLength(2);
  });

  it('reasoning, before and between the pieces of the text and over two rounds, is kept with the answer', () => {
    s.receive({ type: 'status', status: 'thinking' });
    s.receive({ type: 'reasoning_delta', content: 'O usuario quer ' });
    s.receive({ type: 'reasoning_delta', content: 'um resumo.' });
    expect(store().streamingReasoning).toBe('O usuario quer um resumo.');
    expect(assistantMsg()).not.toHaveProperty('reasoning');
    s.receive({ type: 'content_delta', content: 'Vou ler.' });
    s.receive({ type: 'reasoning_delta', content: '\nPrimeiro o README.' });
    s.receive({ type: 'tool_call_start', tool: 'read_file', call_id: 'c1', args: {} });
    expect(assistantMsg()).toMatchObject({ content: 'Vou ler.', reasoning: 'O usuario quer um resumo.\nPrimeiro o README.' });
    s.receive({ type: 'tool_call_result', tool: 'read_file', call_id: 'c1', result: '# Demo' });
    s.receive({ type: 'status', status: 'thinking' });
    s.receive({ type: 'reasoning_delta', content: 'E um demo.' });
    s.receive({ type: 'content_delta', content: ' E um demo.' });
    s.receive({ type: 'done', usage: { rounds: 2 } });
    expect(assistantMsg()).toMatchObject({
      content: 'Vou ler. E um demo.',
      reasoning: 'O usuario quer um resumo.\nPrimeiro o README.\n\nE um demo.',
    });
    expect(store()).toMatchObject({ status: 'idle', streamingReasoning: '', streamingContent: '' });
  });

  it('a cancelled turn ends as done does, its answer marked and its running tool stopped', () => {
    s.receive({ type: 'status', status: 'thinking' });
    s.receive({ type: 'content_delta', content: 'Vou rodar os testes.' });
    s.receive({ type: 'tool_call_start', tool: 'run_shell_command', call_id: 'c1', args: { command: 'npm test' } });
    s.receive({ type: 'content_delta', content: ' Ainda' });
    s.receive({ type: 'status', status: 'cancelled' });
    expect(assistantMsg()).toMatchObject({ content: 'Vou rodar os testes. Ainda', interrupted: true });
    expect(assistantMsg().toolCalls!.map((c) => c.status)).toEqual(['stopped']);
    expect(store()).toMatchObject({ status: 'idle', streamingContent: '' });
  });

  it('a cancelled status after the turn has ended changes nothing', () => {
    s.receive({ type: 'status', status: 'thinking' });
    s.receive({ type: 'content_delta', content: 'Feito.' });
    s.receive({ type: 'done', usage: { rounds: 1 } });
    const before = store();
    s.receive({ type: 'status', status: 'cancelled' });
    expect(store()).toBe(before);
    expect(assistantMsg().interrupted).toBeUndefined();
  });

  it('tool call with arguments that are not an object keeps an empty object', () => {
    s.receive({ type: 'tool_call_start', tool: 'x', call_id: 'c', args: null });
    expect(assistantMsg().toolCalls![0].args).toEqual({});
  });

  it('a result for a call never started changes nothing', () => {
    const before = store().messages;
    s.receive({ type: 'tool_call_result', call_id: 'ghost', result: 'r' });
    expect(store().messages).toBe(before);
  });

  it('tree, context list, usage and warning', () => {
    const tree = [{ name: 'a', path: 'a', type: 'file', size: 3 }];
    s.receive({ type: 'file_tree', tree, root: '/p' });
    s.receive({ type: 'context_update', files: ['a', 'b'] });
    s.receive({ type: 'context_status', percentage: 12.5, tokens_used: 1, tokens_total: 8 });
    s.receive({ type: 'context_warning', percentage: 90, message: 'cheio', auto_compact: false });
    expect(store()).toMatchObject({ fileTree: tree, contextFiles: ['a', 'b'], contextPercentage: 12.5, contextWarning: 'cheio' });
  });

  test.each([
    ['an older agent', {}, { path: 'a.ts', content: 'x', size: 1 }],
    ['read-only', { read_only: true }, { path: 'a.ts', content: 'x', size: 1, readOnly: true }],
    ['editable', { read_only: false }, { path: 'a.ts', content: 'x', size: 1, readOnly: false }],
  ])('file_content opens the editor with the size and the read-only word: %s', (_n, extra, viewed) => {
    s.receive({ type: 'file_content', path: 'a.ts', content: 'x', size: 1, ...extra });
    expect(store().viewingFile).toStrictEqual(viewed);
    expect(store().rightPanelOpen).toBe(true);
  });

  test.each([
    ['pt', { path: 'src/a.ts', success: true }, 'Arquivo salvo: src/a.ts'],
    ['en', { path: 'src/a.ts', success: true }, 'Arquivo salvo: src/a.ts'],
    ['pt', { path: '/abs/a.ts', success: false, error: 'Permission denied' }, 'Falha ao salvar: /abs/a.ts \u2014 Permission denied'],
    ['en', { path: '/abs/a.ts', success: false, error: 'Permission denied' }, 'Failed to save: /abs/a.ts \u2014 Permission denied'],
    ['pt', { path: 'a.ts', success: false }, 'Falha ao salvar: a.ts'],
  ] as const)('%s: file_saved %j', (lang, answer, text) => {
    store().setLang(lang);
    s.receive({ type: 'file_saved', ...answer });
    expect(systemTexts()).toEqual([text]);
    expect(store().saveAnswer).toEqual({ path: answer.path, success: answer.success });
  });

  test.each([
    ['/help', 3],
    ['/clear', 1],
    ['/reset', 1],
  ])('command_result %s leaves %i messages', (command, count) => {
    s.receive({ type: 'command_result', command, message: 'answer' });
    s.receive({ type: 'done', usage: { rounds: 0 } });
    expect(store().messages).toHaveLength(count);
    expect(systemTexts()).toEqual(['answer']);
  });

  it('/reset after an empty context update leaves chips, chat and usage empty', () => {
    store().setContextFiles(['a']);
    store().setContextPercentage(30);
    s.receive({ type: 'context_update', files: [] });
    s.receive({ type: 'command_result', command: '/reset', message: 'Tudo limpo' });
    expect(store()).toMatchObject({ contextFiles: [], contextPercentage: 0 });
    expect(store().messages.map((m) => m.content)).toEqual(['Tudo limpo']);
  });

  it('error flushes the text, sets the error status and shows the message', () => {
    s.receive({ type: 'content_delta', content: 'parcial' });
    s.receive({ type: 'error', message: 'Proxy error: 500' });
    expect(store().status).toBe('error');
    expect(assistantMsg().content).toBe('parcial');
    expect(systemTexts()).toEqual(['Proxy error: 500']);
  });

  test.each([
    ['nothing came', [], ['assistant:antes', 'user:do it', 'system:Falhou']],
    ['only a tool call', [{ type: 'tool_call_start', tool: 'glob', call_id: 'c', args: {} }], ['assistant:antes', 'user:do it', 'assistant:', 'system:Falhou']],
    ['streamed text', [{ type: 'content_delta', content: 'meio' }], ['assistant:antes', 'user:do it', 'assistant:meio', 'system:Falhou']],
    ['only reasoning', [{ type: 'reasoning_delta', content: 'pensei' }], ['assistant:antes', 'user:do it', 'assistant:', 'system:Falhou']],
  ])('an error after %s leaves no empty answer behind', (_name, before, expected) => {
    // An earlier answer sits before this turn's (empty) one.
    useAppStore.setState({
      messages: [{ id: 'a0', role: 'assistant', content: 'antes' }, ...store().messages],
    });
    for (const m of before) s.receive(m);
    s.receive({ type: 'error', message: 'Falhou' });
    expect(store().messages.map((m) => `${m.role}:${m.content}`)).toEqual(expected);
    // A later error outside a turn takes nothing more away.
    s.receive({ type: 'error', message: 'Outra' });
    expect(store().messages.map((m) => `${m.role}:${m.content}`)).toEqual([...expected, 'system:Outra']);
  });

  it('clipboard_copy writes the clipboard and ignores a refusal', async () => {
    const writeText = vi.fn().mockRejectedValue(new Error('denied'));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    s.receive({ type: 'clipboard_copy', content: 'copied' });
    await Promise.resolve();
    expect(writeText).toHaveBeenCalledWith('copied');
  });

  it('app_exit closes the window through the bridge when there is one, else window.close', async () => {
    const close = vi.spyOn(window, 'close').mockImplementation(() => {});
    s.receive({ type: 'app_exit' });
    await Promise.resolve();
    expect(close).toHaveBeenCalledTimes(1);

    const invoke = vi.fn().mockResolvedValue(null);
    window.__TAVIO_NATIVE__ = { invoke };
    try {
      s.receive({ type: 'app_exit' });
      await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith('process:exit', { code: 0 }));
      expect(close).toHaveBeenCalledTimes(1);
    } finally {
      delete window.__TAVIO_NATIVE__;
    }
  });

  test.each([
    ['not json', 'not json{'],
    ['an array', '[1,2]'],
    ['unknown type', JSON.stringify({ type: 'mystery', content: 'x' })],
    ['a type named like a member of every object', JSON.stringify({ type: '__proto__', content: 'x' })],
    ['an edit answer the UI never asked for', JSON.stringify({ type: 'edit_applied', call_id: 'c', result: 'ok' })],
  ])('%s changes nothing', (_name, frame) => {
    const before = store();
    s.receive(frame);
    expect(store()).toBe(before);
  });
});
