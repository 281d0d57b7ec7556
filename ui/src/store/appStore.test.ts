import { describe, expect, it, test } from 'vitest';
import { initialState, isLastAssistant, lastFileWritingMessage, streamingLog, useAppStore } from './appStore';
import { agentSocketUrl } from './agentSocketUrl';
import type { ChatMessage, FileEdit, ToolCall } from './records';

const store = () => useAppStore.getState();
const user = (content = 'q'): ChatMessage => ({ id: crypto.randomUUID(), role: 'user', content });
const assistant = (content = ''): ChatMessage => ({
  id: crypto.randomUUID(),
  role: 'assistant',
  content,
  toolCalls: [],
  fileEdits: [],
});
const call = (callId: string): ToolCall => ({ callId, tool: 'read_file', args: {}, status: 'running' });
const edit: FileEdit = { callId: 'auto_0123456789ab', path: 'a.txt', isNew: true, diff: '+x', additions: 1, deletions: 0 };

describe('agentSocketUrl', () => {
  test.each([
    ['http://127.0.0.1:8082', 'ws://127.0.0.1:8083/ws'],
    ['https://tavio.example.com', 'wss://tavio.example.com/ws'],
    ['http://127.0.0.1:8082/', 'ws://127.0.0.1:8083//ws'],
    ['http://host:8082/http:8082', 'ws://host:8083/http:8082/ws'],
    ['127.0.0.1:9000', '127.0.0.1:9000/ws'],
  ])('%s gives %s', (input, expected) => {
    expect(agentSocketUrl(input)).toBe(expected);
  });
});

describe('initial state from local storage', () => {
  test.each([
    [null, false],
    ['', false],
    ['tok', true],
  ])('token %j signs in: %s', (token, expected) => {
    if (token !== null) localStorage.setItem('tavio-code-token', token);
    expect(initialState().isLoggedIn).toBe(expected);
  });

  test.each([
    [null, null],
    ['{"name":"Ana"}', { name: 'Ana' }],
    ['{not json', null],
    ['42', null],
  ])('user %j reads as %j', (text, expected) => {
    if (text !== null) localStorage.setItem('tavio-code-user', text);
    expect(initialState().user).toEqual(expected);
  });

  test.each([
    [null, null],
    ['', null],
    ['http://127.0.0.1:8082', { wsUrl: 'ws://127.0.0.1:8083/ws' }],
  ])('server %j gives config %j', (server, expected) => {
    if (server !== null) localStorage.setItem('tavio-code-server', server);
    expect(initialState().serverConfig).toEqual(expected);
  });

  it('starts with no project, chat or panel', () => {
    const s = initialState();
    expect(s).toMatchObject({
      messages: [],
      status: 'idle',
      streamingContent: '',
      streamingReasoning: '',
      projectPath: '',
      fileTree: [],
      contextFiles: [],
      contextPercentage: 0,
      contextWarning: null,
      viewingFile: null,
      viewingDiff: null,
      rightPanelOpen: false,
    });
  });
});

describe('streaming', () => {
  it('flush appends the buffer to the last assistant message once', () => {
    const first = assistant('old');
    const last = assistant('a');
    store().addMessage(first);
    store().addMessage(user());
    store().addMessage(last);
    const before = store().messages;
    store().appendStreaming('b');
    store().appendStreaming('c');
    expect(store().messages).toBe(before); // deltas never copy the list
    store().flushStreaming();
    const after = store().messages;
    expect(after).not.toBe(before);
    expect(after[2]).toMatchObject({ id: last.id, content: 'abc' });
    expect(after[0]).toBe(first);
    expect(store().streamingContent).toBe('');
    store().flushStreaming();
    expect(store().messages).toBe(after);
  });

  it('flush without an assistant message keeps the buffer', () => {
    store().addMessage(user());
    const before = store().messages;
    store().appendStreaming('kept');
    store().flushStreaming();
    expect(store().streamingContent).toBe('kept');
    expect(store().messages).toBe(before);
  });

  it('clearStreaming empties the buffer', () => {
    store().appendStreaming('x');
    store().clearStreaming();
    expect(store().streamingContent).toBe('');
  });

  it('the log holds the appended pieces of the buffer, and starts anew when the buffer does', () => {
    store().addMessage(assistant(''));
    store().appendStreaming('ab');
    store().appendStreaming('c');
    const first = streamingLog();
    expect(first).toEqual({ pieces: ['ab', 'c'], length: 3 });
    store().appendStreaming('d');
    expect(streamingLog()).toBe(first); // the same log grows
    expect(first.pieces.join('')).toBe(store().streamingContent);

    store().flushStreaming();
    expect(streamingLog()).toEqual({ pieces: [], length: 0 });
    store().appendStreaming('e');
    expect(streamingLog()).not.toBe(first);
    expect(streamingLog()).toEqual({ pieces: ['e'], length: 1 });
    expect(first.pieces).toEqual(['ab', 'c', 'd']); // an old log no longer changes

    // A buffer set some other way is the first piece of a new log.
    useAppStore.setState({ streamingContent: 'set' });
    store().appendStreaming('!');
    expect(streamingLog()).toEqual({ pieces: ['set', '!'], length: 4 });
  });
});

describe('reasoning', () => {
  it('is buffered apart from the text and moves with it into the last assistant message, where it stays', () => {
    const first = assistant('old');
    store().addMessage(first);
    store().addMessage(user());
    store().addMessage(assistant());
    const before = store().messages;
    store().appendReasoning('Preciso ');
    store().appendStreaming('Vou');
    store().appendReasoning('ler o arquivo.');
    store().appendReasoning('');
    expect(store().messages).toBe(before); // pieces never copy the list
    expect(store()).toMatchObject({ streamingReasoning: 'Preciso ler o arquivo.', streamingContent: 'Vou' });
    store().flushStreaming();
    expect(store().messages[2]).toMatchObject({ content: 'Vou', reasoning: 'Preciso ler o arquivo.' });
    expect(store().messages[0]).toBe(first);
    expect(first).not.toHaveProperty('reasoning');
    expect(store()).toMatchObject({ streamingReasoning: '', streamingContent: '' });

    // A round with text only leaves the reasoning as it was.
    store().appendStreaming(' Pronto.');
    store().flushStreaming();
    store().setStatus('idle');
    expect(store().messages[2]).toMatchObject({ content: 'Vou Pronto.', reasoning: 'Preciso ler o arquivo.' });
  });

  it('flushing reasoning alone keeps the text and needs an assistant message', () => {
    store().addMessage(user());
    store().appendReasoning('solto');
    store().flushStreaming();
    expect(store().streamingReasoning).toBe('solto');
    store().addMessage(assistant('texto'));
    store().flushStreaming();
    expect(store().messages[1]).toMatchObject({ content: 'texto', reasoning: 'solto' });
  });

  test.each([
    ['a round that ended mid-line', 'primeiro', 'primeiro\n\nsegundo'],
    ['a round that ended its line', 'primeiro\n', 'primeiro\n\nsegundo'],
    ['a round that ended with a blank line', 'primeiro\n\n', 'primeiro\n\nsegundo'],
  ])('the next round starts after a blank line: after %s', (_name, earlier, joined) => {
    store().addMessage(assistant());
    store().appendReasoning(earlier);
    store().flushStreaming();
    store().appendReasoning('segu');
    store().appendReasoning('ndo');
    store().flushStreaming();
    expect(store().messages[0].reasoning).toBe(joined);
  });

  it('a new answer starts its reasoning afresh', () => {
    store().addMessage({ ...assistant('a'), reasoning: 'antes' });
    store().addMessage(user());
    store().addMessage(assistant());
    store().appendReasoning('agora');
    store().flushStreaming();
    expect(store().messages.map((m) => m.reasoning)).toEqual(['antes', undefined, 'agora']);
  });

  it('clearStreaming and reset empty its buffer', () => {
    store().appendReasoning('x');
    store().clearStreaming();
    expect(store().streamingReasoning).toBe('');
    store().appendReasoning('y');
    store().reset();
    expect(store().streamingReasoning).toBe('');
  });

  it('a stopped turn keeps the reasoning that came', () => {
    store().addMessage(assistant());
    store().appendReasoning('pensando em');
    store().setStatus('thinking');
    store().finishCancelledTurn();
    expect(store().messages[0]).toMatchObject({ content: '', reasoning: 'pensando em', interrupted: true });
    expect(store().streamingReasoning).toBe('');
  });

  test.each([
    ['kept in the message', true],
    ['still buffered', false],
  ])('dropEmptyAnswer keeps an answer whose only part is reasoning %s', (_name, flushed) => {
    store().addMessage(assistant());
    store().appendReasoning('so isto');
    if (flushed) store().flushStreaming();
    const before = store().messages;
    store().dropEmptyAnswer();
    expect(store().messages).toBe(before);
  });
});

describe('tool calls', () => {
  it('go to the last assistant message and are finished by call id, first match only', () => {
    const a1 = assistant();
    store().addMessage(a1);
    store().addToolCall(call('c1'));
    store().addMessage(user());
    store().addMessage(assistant());
    store().addToolCall(call('c1'));
    store().addToolCall(call('c2'));
    store().updateToolCall('c1', 'result');
    const [m1, , m3] = store().messages;
    expect(m1.toolCalls).toEqual([{ ...call('c1'), status: 'done', result: 'result' }]);
    expect(m3.toolCalls?.map((c) => c.status)).toEqual(['running', 'running']);
    expect(m1.id).toBe(a1.id);
  });

  it('adds the list when a message has none', () => {
    store().addMessage({ id: '1', role: 'assistant', content: '' });
    store().addToolCall(call('c'));
    expect(store().messages[0].toolCalls).toHaveLength(1);
  });

  it('an unknown call id changes nothing', () => {
    store().addMessage(assistant());
    store().addToolCall(call('c1'));
    const before = store().messages;
    store().updateToolCall('nope', 'r');
    expect(store().messages).toBe(before);
  });

  it('with no assistant message the chat stays as it was but is republished', () => {
    store().addMessage(user());
    const before = store().messages;
    store().addToolCall(call('c1'));
    expect(store().messages).not.toBe(before);
    expect(store().messages).toEqual(before);
  });
});

describe('finishCancelledTurn', () => {
  it('finalizes the streamed text, marks the answer and stops only its running tool calls', () => {
    const older = assistant('antes');
    store().addMessage(older);
    store().addToolCall(call('old')); // left running by a lost connection, not by this turn
    store().addMessage(user());
    store().addMessage(assistant('Vou ler'));
    store().addToolCall(call('c1'));
    store().updateToolCall('c1', 'conteudo');
    store().addToolCall(call('c2'));
    store().appendStreaming(' mais');
    store().setStatus('executing');
    const olderRecord = store().messages[0];
    store().finishCancelledTurn();
    const [first, , last] = store().messages;
    expect(first).toBe(olderRecord);
    expect(last).toMatchObject({ content: 'Vou ler mais', interrupted: true });
    expect(last.toolCalls!.map((c) => [c.callId, c.status, c.result])).toEqual([
      ['c1', 'done', 'conteudo'],
      ['c2', 'stopped', undefined],
    ]);
    expect(store()).toMatchObject({ status: 'idle', streamingContent: '' });
  });

  it('with no assistant message only the status changes and the text stays buffered', () => {
    store().addMessage(user());
    const before = store().messages;
    store().appendStreaming('solto');
    store().setStatus('thinking');
    store().finishCancelledTurn();
    expect(store().messages).toBe(before);
    expect(store()).toMatchObject({ status: 'idle', streamingContent: 'solto' });
  });

  test.each([
    ['idle', 'idle'],
    ['error', 'idle'],
  ] as const)('with no turn running (%s) the chat is left alone and the status becomes %s', (status, expected) => {
    store().addMessage(assistant('pronto'));
    store().addToolCall(call('c'));
    store().setStatus(status);
    const before = store().messages;
    store().finishCancelledTurn();
    expect(store().messages).toBe(before);
    expect(store().status).toBe(expected);
  });
});

describe('right panel', () => {
  it('addFileEdit keeps a viewed file and shows the diff below it', () => {
    store().addMessage(assistant());
    store().viewFile('x.ts', 'code');
    store().addFileEdit(edit);
    expect(store()).toMatchObject({
      viewingFile: { path: 'x.ts', content: 'code' },
      viewingDiff: edit,
      rightPanelOpen: true,
    });
    expect(store().messages[0].fileEdits).toEqual([edit]);
  });

  it('viewFile clears the diff and viewDiff clears the file', () => {
    store().addFileEdit(edit);
    store().viewFile('x.ts', 'code', 4);
    expect(store().viewingDiff).toBeNull();
    expect(store().viewingFile).toEqual({ path: 'x.ts', content: 'code', size: 4 });
    store().viewDiff(edit);
    expect(store().viewingFile).toBeNull();
    expect(store().viewingDiff).toBe(edit);
  });

  it('closeRightPanel closes both', () => {
    store().viewFile('x.ts', 'code');
    store().addFileEdit(edit);
    store().closeRightPanel();
    expect(store()).toMatchObject({ rightPanelOpen: false, viewingFile: null, viewingDiff: null });
  });
});

describe('reset', () => {
  it('clears the conversation and keeps sign-in, project, tree and context', () => {
    store().login('t', { name: 'Ana' }, { wsUrl: 'ws://h/ws' });
    store().setProjectPath('/p');
    store().setFileTree([{ name: 'a', path: 'a', type: 'file', size: 1 }]);
    store().setContextFiles(['a']);
    store().addMessage(assistant('x'));
    store().appendStreaming('y');
    store().setStatus('error');
    store().setContextPercentage(40);
    store().setContextWarning('w');
    store().addFileEdit(edit);
    store().reset();
    expect(store()).toMatchObject({
      isLoggedIn: true,
      user: { name: 'Ana' },
      serverConfig: { wsUrl: 'ws://h/ws' },
      projectPath: '/p',
      fileTree: [{ name: 'a', path: 'a', type: 'file', size: 1 }],
      contextFiles: ['a'],
      messages: [],
      status: 'idle',
      streamingContent: '',
      contextPercentage: 0,
      contextWarning: null,
      viewingFile: null,
      viewingDiff: null,
      rightPanelOpen: false,
    });
  });
});

describe('language', () => {
  it('comes from storage at creation, is kept by setLang and survives reset', () => {
    localStorage.setItem('tavio-code-lang', 'en');
    expect(initialState().lang).toBe('en');
    store().setLang('pt');
    expect(localStorage.getItem('tavio-code-lang')).toBe('pt');
    store().reset();
    expect(store().lang).toBe('pt');
    expect(initialState().lang).toBe('pt');
  });
});

describe('login', () => {
  it('stores token and user and signs in', () => {
    store().login('tok', { name: 'Ana', id: 3 }, { wsUrl: 'ws://x/ws' });
    expect(localStorage.getItem('tavio-code-token')).toBe('tok');
    expect(JSON.parse(localStorage.getItem('tavio-code-user')!)).toEqual({ name: 'Ana', id: 3 });
    expect(store()).toMatchObject({ isLoggedIn: true, user: { name: 'Ana', id: 3 }, serverConfig: { wsUrl: 'ws://x/ws' } });
  });
});

describe('isLastAssistant', () => {
  it('is true only for the assistant message nearest the end', () => {
    const a1 = assistant();
    const a2 = assistant();
    const u = user();
    store().addMessage(a1);
    store().addMessage(a2);
    store().addMessage(u);
    const s = store();
    expect([a1, a2, u].map((m) => isLastAssistant(s, m.id))).toEqual([false, true, false]);
  });
});

describe('lastFileWritingMessage', () => {
  const wrote = (): ChatMessage => ({ ...assistant('feito'), fileEdits: [edit] });
  const older = wrote();
  const latest = wrote();
  const noList: ChatMessage = { id: crypto.randomUUID(), role: 'assistant', content: 'x' };
  test.each([
    ['an empty chat', [], null],
    ['answers that wrote nothing', [assistant(), noList], null],
    ['the later of two writing answers', [older, user(), latest], latest.id],
    ['answers after it that wrote nothing leave it', [older, user(), latest, user('/revert'), assistant(), noList], latest.id],
  ] as const)('%s', (_n, messages, expected) => {
    expect(lastFileWritingMessage([...messages])).toBe(expected);
  });
});

describe('the agent\'s conversation in the chat', () => {
  const numbered = (content: string, number: number): ChatMessage => ({ ...user(content), number });

  it('a drawn conversation replaces the chat and the stream buffers; a file in the editor stays, a diff goes', () => {
    store().addMessage(user('antes'));
    store().addMessage(assistant());
    store().appendStreaming('meio');
    store().appendReasoning('pensando');
    store().addFileEdit(edit);
    store().viewFile('a.ts', 'x');
    store().addFileEdit(edit);
    const drawn = [numbered('oi', 1), assistant('ola')];
    store().showConversation(drawn);
    expect(store()).toMatchObject({ messages: drawn, streamingContent: '', streamingReasoning: '', viewingDiff: null, rightPanelOpen: true });
    expect(store().viewingFile).toMatchObject({ path: 'a.ts' });
    store().closeRightPanel();
    store().showConversation([]);
    expect(store()).toMatchObject({ messages: [], rightPanelOpen: false });
  });

  it('the agent\'s number goes to the last user message, past the answer and the system lines after it', () => {
    store().addMessage(numbered('um', 1));
    store().addMessage(assistant('r'));
    store().addMessage(user('dois'));
    store().addMessage(assistant());
    store().addMessage({ id: 'x', role: 'system', content: 'aviso' });
    store().numberLastUserMessage(2);
    expect(store().messages.map((m) => m.number)).toEqual([1, undefined, 2, undefined, undefined]);
  });

  it('leaving the conversation takes every number away and keeps the messages; with none numbered nothing is republished', () => {
    const first = numbered('um', 1);
    store().addMessage(first);
    store().addMessage(assistant('r'));
    store().leaveConversation();
    expect(store().messages.map((m) => [m.id, m.content, 'number' in m])).toEqual([
      [first.id, 'um', false],
      [store().messages[1].id, 'r', false],
    ]);
    const list = store().messages;
    store().leaveConversation();
    expect(store().messages).toBe(list);
  });

  it('another project forgets the list and the numbers; the same project again changes nothing', () => {
    store().setProjectPath('/p');
    store().setConversationList([{ number: 1, id: 'c', title: 't', updated: '', userMessages: 1, current: true }]);
    store().addMessage(numbered('um', 1));
    store().setProjectPath('/p');
    expect(store().conversationList).toHaveLength(1);
    expect(store().messages[0].number).toBe(1);
    store().setProjectPath('/q');
    expect(store()).toMatchObject({ projectPath: '/q', conversationList: null });
    expect(store().messages[0].number).toBeUndefined();
  });
});
