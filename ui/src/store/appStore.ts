import { create } from 'zustand';
import { agentSocketUrl } from './agentSocketUrl';
import { readKey, writeKey, LANG_KEY, SERVER_KEY, TOKEN_KEY, USER_KEY } from './persisted';
import { initialLanguage, type Lang } from './language';
import type {
  AgentStatus,
  ChatMessage,
  ConversationSummary,
  FileEdit,
  FileTreeNode,
  SandboxMode,
  SaveAnswer,
  ServerConfig,
  ToolCall,
  UserRecord,
  ViewedFile,
} from './records';

export interface AppState {
  isLoggedIn: boolean;
  user: UserRecord | null;
  serverConfig: ServerConfig | null;
  messages: ChatMessage[];
  status: AgentStatus;
  streamingContent: string;
  /**
   * The reasoning streamed for the last assistant message since the last flush; it moves into
   * the message with the answer's text.
   */
  streamingReasoning: string;
  projectPath: string;
  fileTree: FileTreeNode[];
  contextFiles: string[];
  contextPercentage: number;
  contextWarning: string | null;
  viewingFile: ViewedFile | null;
  viewingDiff: FileEdit | null;
  rightPanelOpen: boolean;
  /** The agent's last answer to a save, a new record each time; the editor clears its mark by it. */
  saveAnswer: SaveAnswer | null;
  /** Language of the menu bar and of the chat texts that follow it. */
  lang: Lang;
  /**
   * The open project's kept conversations as the agent last listed them, newest first; null
   * while none has been listed for this project.
   */
  conversationList: ConversationSummary[] | null;
  /**
   * Text handed to the input box from outside it (a rewound message), to be edited and sent
   * again; the box takes it and sets this back to null.
   */
  inputDraft: string | null;
  /** The agent's sandbox mode for the model's commands; null until the agent says. */
  sandboxMode: SandboxMode | null;
}

export interface AppActions {
  addMessage(message: ChatMessage): void;
  appendStreaming(text: string): void;
  /**
   * Buffers a piece of the model's reasoning. The first piece of a round whose message already
   * holds reasoning (from an earlier round of the turn) starts after a blank line.
   */
  appendReasoning(text: string): void;
  /** Empties both stream buffers: the answer's text and the reasoning. */
  clearStreaming(): void;
  /** Moves both stream buffers into the last assistant message. */
  flushStreaming(): void;
  setStatus(status: AgentStatus): void;
  /**
   * The agent stopped the running turn: the streamed text and reasoning go into the last
   * assistant message, which is marked interrupted, its running tool calls become "stopped" and
   * the status goes idle. With no turn running only an "error" status goes back to idle.
   */
  finishCancelledTurn(): void;
  /**
   * Removes the last assistant message when it holds nothing to show (no text, no reasoning,
   * no cards, no stop mark) and nothing is buffered for it: an answer that failed before it began.
   */
  dropEmptyAnswer(): void;
  addToolCall(call: ToolCall): void;
  updateToolCall(callId: string, result: string): void;
  addFileEdit(edit: FileEdit): void;
  setContextPercentage(percentage: number): void;
  setContextWarning(warning: string | null): void;
  login(token: string, user: UserRecord | null, serverConfig: ServerConfig): void;
  reset(): void;
  setProjectPath(path: string): void;
  setFileTree(tree: FileTreeNode[]): void;
  setContextFiles(files: string[]): void;
  /**
   * `size` is the file's size on disk in bytes and `readOnly` the agent's word that the text
   * must not be saved back, each when the agent sent it.
   */
  viewFile(path: string, content: string, size?: number, readOnly?: boolean): void;
  viewDiff(edit: FileEdit): void;
  closeRightPanel(): void;
  /** The agent answered a `save_file` for `path`. */
  answerSave(path: string, success: boolean): void;
  /** Switches the language and keeps the choice in local storage. */
  setLang(lang: Lang): void;
  /**
   * The agent's conversation is now the one given (resumed or rewound): it replaces the chat,
   * the stream buffers are emptied and a diff on view (of the chat that went) is closed.
   */
  showConversation(messages: ChatMessage[]): void;
  /** The last user message is user message `number` of the agent's current conversation. */
  numberLastUserMessage(number: number): void;
  /**
   * The chat on screen stops being the agent's current conversation (a new session, a new
   * conversation, another project): its user messages lose their numbers.
   */
  leaveConversation(): void;
  setConversationList(list: ConversationSummary[]): void;
  /** Hands `text` to the input box (null once the box has taken it). */
  setInputDraft(text: string | null): void;
  setSandboxMode(mode: SandboxMode): void;
}

export type AppStore = AppState & AppActions;

function parseUser(text: string | null): UserRecord | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' ? (value as UserRecord) : null;
  } catch {
    return null;
  }
}

/** The state a fresh page starts with, read from local storage. */
export function initialState(): AppState {
  const token = readKey(TOKEN_KEY);
  const server = readKey(SERVER_KEY);
  return {
    isLoggedIn: typeof token === 'string' && token !== '',
    user: parseUser(readKey(USER_KEY)),
    serverConfig: server ? { wsUrl: agentSocketUrl(server) } : null,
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
    saveAnswer: null,
    conversationList: null,
    inputDraft: null,
    lang: initialLanguage(readKey(LANG_KEY), typeof navigator !== 'undefined' ? navigator.language : undefined),
    sandboxMode: null,
  };
}

function lastAssistantIndex(messages: ChatMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === 'assistant') return i;
  }
  return -1;
}

/** Returns a new list whose last assistant message is replaced by `change(message)`. */
function withLastAssistant(
  messages: ChatMessage[],
  change: (message: ChatMessage) => ChatMessage,
): ChatMessage[] | null {
  const i = lastAssistantIndex(messages);
  if (i < 0) return null;
  const next = messages.slice();
  next[i] = change(messages[i]);
  return next;
}

/** `message` with the buffered text and reasoning added; no `reasoning` member when there is none. */
function withStreamed(message: ChatMessage, content: string, reasoning: string): ChatMessage {
  return {
    ...message,
    content: message.content + content,
    ...(reasoning !== '' && { reasoning: (message.reasoning ?? '') + reasoning }),
  };
}

/** What sets a new round's reasoning apart from the reasoning before it: a blank line. */
export function roundBreak(before: string): string {
  if (before === '' || before.endsWith('\n\n')) return '';
  return before.endsWith('\n') ? '\n' : '\n\n';
}

/**
 * The texts appended to the stream buffer (`streamingContent`) since it was last emptied, in
 * order. A view of a long answer takes only the newest of them each frame: reading the buffer
 * itself, a string grown by thousands of appends, makes the engine copy all of it first.
 */
export interface StreamingLog {
  readonly pieces: readonly string[];
  /** Their total length, the buffer's length. */
  readonly length: number;
}
type Log = { pieces: string[]; length: number };
let log: Log = { pieces: [], length: 0 };

function currentLog(buffered: string): Log {
  if (log.length !== buffered.length) log = { pieces: buffered === '' ? [] : [buffered], length: buffered.length };
  return log;
}

/**
 * The log of the buffer as it is now. A buffer emptied or set other than by appending starts
 * a new log (a new object), holding the buffer as its first piece when it is not empty.
 */
export function streamingLog(): StreamingLog {
  return currentLog(useAppStore.getState().streamingContent);
}

export const useAppStore = create<AppStore>()((set, get) => ({
  ...initialState(),

  addMessage: (message) => set((s) => ({ messages: [...s.messages, message] })),

  appendStreaming: (text) => {
    if (text === '') return;
    const buffered = get().streamingContent;
    const current = currentLog(buffered);
    current.pieces.push(text);
    current.length += text.length;
    set({ streamingContent: buffered + text });
  },

  appendReasoning: (text) => {
    if (text === '') return;
    const { streamingReasoning, messages } = get();
    if (streamingReasoning !== '') {
      set({ streamingReasoning: streamingReasoning + text });
      return;
    }
    const i = lastAssistantIndex(messages);
    set({ streamingReasoning: (i < 0 ? '' : roundBreak(messages[i].reasoning ?? '')) + text });
  },

  clearStreaming: () => set({ streamingContent: '', streamingReasoning: '' }),

  flushStreaming: () => {
    const { streamingContent, streamingReasoning, messages } = get();
    if (streamingContent === '' && streamingReasoning === '') return;
    const next = withLastAssistant(messages, (m) => withStreamed(m, streamingContent, streamingReasoning));
    if (next === null) return;
    set({ messages: next, streamingContent: '', streamingReasoning: '' });
  },

  setStatus: (status) => set({ status }),

  finishCancelledTurn: () => {
    const { status, streamingContent, streamingReasoning, messages } = get();
    if (!isWorking(status)) {
      if (status !== 'idle') set({ status: 'idle' });
      return;
    }
    const next = withLastAssistant(messages, (m) => ({
      ...withStreamed(m, streamingContent, streamingReasoning),
      interrupted: true,
      ...(m.toolCalls && {
        toolCalls: m.toolCalls.map((c) => (c.status === 'running' ? { ...c, status: 'stopped' as const } : c)),
      }),
    }));
    set(
      next === null
        ? { status: 'idle' }
        : { messages: next, streamingContent: '', streamingReasoning: '', status: 'idle' },
    );
  },

  dropEmptyAnswer: () => {
    const { messages, streamingContent, streamingReasoning } = get();
    const i = lastAssistantIndex(messages);
    if (i < 0 || streamingContent !== '' || streamingReasoning !== '') return;
    const m = messages[i];
    if (m.content !== '' || m.reasoning || m.toolCalls?.length || m.fileEdits?.length || m.interrupted) return;
    set({ messages: [...messages.slice(0, i), ...messages.slice(i + 1)] });
  },

  addToolCall: (call) =>
    set((s) => ({
      messages:
        withLastAssistant(s.messages, (m) => ({ ...m, toolCalls: [...(m.toolCalls ?? []), call] })) ??
        s.messages.slice(),
    })),

  updateToolCall: (callId, result) => {
    const { messages } = get();
    for (let i = 0; i < messages.length; i++) {
      const calls = messages[i].toolCalls;
      const j = calls ? calls.findIndex((c) => c.callId === callId) : -1;
      if (calls && j >= 0) {
        const nextCalls = calls.slice();
        nextCalls[j] = { ...calls[j], result, status: 'done' };
        const next = messages.slice();
        next[i] = { ...messages[i], toolCalls: nextCalls };
        set({ messages: next });
        return;
      }
    }
  },

  addFileEdit: (edit) =>
    set((s) => ({
      messages:
        withLastAssistant(s.messages, (m) => ({ ...m, fileEdits: [...(m.fileEdits ?? []), edit] })) ??
        s.messages,
      viewingDiff: edit,
      rightPanelOpen: true,
    })),

  setContextPercentage: (contextPercentage) => set({ contextPercentage }),

  setContextWarning: (contextWarning) => set({ contextWarning }),

  login: (token, user, serverConfig) => {
    writeKey(TOKEN_KEY, token);
    writeKey(USER_KEY, JSON.stringify(user));
    set({ isLoggedIn: true, user, serverConfig });
  },

  reset: () =>
    set({
      messages: [],
      status: 'idle',
      streamingContent: '',
      streamingReasoning: '',
      viewingFile: null,
      viewingDiff: null,
      rightPanelOpen: false,
      contextPercentage: 0,
      contextWarning: null,
    }),

  // Another project is another conversation, with its own list of kept ones.
  setProjectPath: (projectPath) =>
    set((s) =>
      projectPath === s.projectPath
        ? {}
        : { projectPath, conversationList: null, messages: withoutNumbers(s.messages) ?? s.messages },
    ),

  setFileTree: (fileTree) => set({ fileTree }),

  setContextFiles: (contextFiles) => set({ contextFiles }),

  viewFile: (path, content, size, readOnly) =>
    set({
      viewingFile: {
        path,
        content,
        ...(size !== undefined && { size }),
        ...(readOnly !== undefined && { readOnly }),
      },
      viewingDiff: null,
      rightPanelOpen: true,
    }),

  viewDiff: (edit) => set({ viewingDiff: edit, viewingFile: null, rightPanelOpen: true }),

  closeRightPanel: () => set({ rightPanelOpen: false, viewingFile: null, viewingDiff: null }),

  answerSave: (path, success) => set({ saveAnswer: { path, success } }),

  setSandboxMode: (sandboxMode) => set({ sandboxMode }),

  setLang: (lang) => {
    writeKey(LANG_KEY, lang);
    set({ lang });
  },

  showConversation: (messages) =>
    set((s) => ({
      messages,
      streamingContent: '',
      streamingReasoning: '',
      viewingDiff: null,
      rightPanelOpen: s.viewingFile !== null,
    })),

  numberLastUserMessage: (number) => {
    const { messages } = get();
    for (let i = messages.length - 1; i >= 0; i--) {
      if (messages[i].role !== 'user') continue;
      const next = messages.slice();
      next[i] = { ...messages[i], number };
      set({ messages: next });
      return;
    }
  },

  leaveConversation: () => {
    const next = withoutNumbers(get().messages);
    if (next) set({ messages: next });
  },

  setConversationList: (conversationList) => set({ conversationList }),

  setInputDraft: (inputDraft) => set({ inputDraft }),
}));

/** The messages with every user message's number taken away; null when none has one. */
function withoutNumbers(messages: ChatMessage[]): ChatMessage[] | null {
  if (!messages.some((m) => m.number !== undefined)) return null;
  return messages.map((m) => {
    if (m.number === undefined) return m;
    const { number: _dropped, ...rest } = m;
    return rest;
  });
}

/** Whether the agent is working on a turn: the input then offers to stop it instead of sending. */
export function isWorking(status: AgentStatus): boolean {
  return status === 'thinking' || status === 'executing';
}

/** Selector: whether the message with this id is the last assistant message. */
export function isLastAssistant(state: AppState, id: string): boolean {
  const i = lastAssistantIndex(state.messages);
  return i >= 0 && state.messages[i].id === id;
}

/**
 * The id of the last message that holds file edits: the answer of the last turn that wrote
 * files, whose writes the agent's /revert undoes. Null when no answer wrote files.
 */
export function lastFileWritingMessage(messages: ChatMessage[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    if ((messages[i].fileEdits?.length ?? 0) > 0) return messages[i].id;
  }
  return null;
}

/** Puts the store back to a freshly created state (reads local storage again). */
export function resetAppStore(): void {
  useAppStore.setState(initialState());
}
