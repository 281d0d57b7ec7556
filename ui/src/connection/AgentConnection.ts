import { useAppStore } from '../store/appStore';
import { shownUserText } from '../chat/userText';
import { agentSocketUrl } from '../store/agentSocketUrl';
import { serverAddress } from '../store/persisted';
import { newId } from '../store/uuid';
import type { Lang } from '../store/language';
import { closeAppWindow } from '../native/bridge';
import { decodeAgentMessage, type AgentMessage, type ClientMessage } from './protocol';
import { chatFromConversation, conversationSummaries, fileEditRecord } from './conversationRecords';

export const RETRY_DELAY_MS = 3000;

/** Minimal view of the platform WebSocket, so tests can hand in a fake. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = (url: string) => SocketLike;

const OPEN = 1;

function systemMessage(content: string) {
  useAppStore.getState().addMessage({ id: newId(), role: 'system', content });
}

const SAVE_FAILED: Record<Lang, string> = { pt: 'Falha ao salvar: ', en: 'Failed to save: ' };

/**
 * Commands after which the chat on screen is no longer the agent's current conversation:
 * `/new` begins another one, `/load` replaces its history.
 */
const LEAVING_COMMANDS = new Set(['/new', '/load']);

/** The UI's answer to a chat message sent while no project folder is open. */
export const NO_PROJECT_TEXT: Record<Lang, string> = {
  pt: 'Abra uma pasta de projeto primeiro.',
  en: 'Open a project folder first.',
};

/** The chat's line for a save the agent could not make: the path, then the agent's reason. */
export function saveFailedText(path: string, error: string | undefined, lang: Lang): string {
  return SAVE_FAILED[lang] + path + (error ? ' \u2014 ' + error : '');
}

async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard?.writeText(text);
  } catch {
    // The webview may refuse clipboard access; nothing to report.
  }
}

/**
 * The UI's one WebSocket client to the agent. It keeps itself connected (a new attempt
 * 3 s after every close) until `teardown`, turns every agent message into store actions
 * and offers the send operations the components use.
 */
export class AgentConnection {
  private socket: SocketLike | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(private readonly createSocket: SocketFactory = (url) => new WebSocket(url)) {}

  /** The agent address: the store's server config, else the stored server address, else the default. */
  static address(): string {
    const config = useAppStore.getState().serverConfig;
    if (config?.wsUrl) return config.wsUrl;
    return agentSocketUrl(serverAddress());
  }

  /** Starts (or restarts after a teardown) keeping the connection up. */
  connect(): void {
    this.stopped = false;
    this.attempt();
  }

  private attempt(): void {
    if (this.stopped) return;
    if (this.socket && this.socket.readyState === OPEN) return;
    let socket: SocketLike;
    try {
      socket = this.createSocket(AgentConnection.address());
    } catch {
      // A malformed address throws at construction: wait and try again like any failed attempt.
      this.socket = null;
      this.scheduleRetry();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      const store = useAppStore.getState();
      store.setStatus('idle');
      // A new connection is a new session: whatever the chat shows is not its conversation.
      store.leaveConversation();
      if (store.projectPath) this.openProject(store.projectPath);
    };
    socket.onmessage = (ev) => {
      if (this.socket !== socket) return;
      this.handleFrame(ev.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.scheduleRetry();
    };
    socket.onerror = () => {
      if (this.socket !== socket) return;
      socket.close();
    };
  }

  /** Cancels a pending retry and closes the socket; no retry follows. */
  teardown(): void {
    this.stopped = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
  }

  private scheduleRetry(): void {
    if (this.stopped) return;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.attempt();
    }, RETRY_DELAY_MS);
  }

  send(message: ClientMessage): void {
    const socket = this.socket;
    if (socket && socket.readyState === OPEN) socket.send(JSON.stringify(message));
  }

  /**
   * Sends a chat message or a slash command. A chat message needs a project folder: with none
   * open the UI answers it itself and the agent is not asked. Commands always go, since the
   * agent knows which of them need a project (and /help needs none).
   */
  sendMessage(text: string, projectPath: string): void {
    const store = useAppStore.getState();
    store.addMessage({ id: newId(), role: 'user', content: shownUserText(text) });
    if (projectPath === '' && !text.startsWith('/')) {
      systemMessage(NO_PROJECT_TEXT[store.lang]);
      return;
    }
    store.addMessage({ id: newId(), role: 'assistant', content: '', toolCalls: [], fileEdits: [] });
    store.clearStreaming();
    this.send({ type: 'message', content: text, project_path: projectPath });
  }

  browseFiles(path: string): void {
    this.send({ type: 'browse_files', path });
  }

  /** Tells the agent the project folder, then asks for its kept conversations. */
  openProject(path: string): void {
    this.browseFiles(path);
    this.listConversations();
  }

  /** Asks for the open project's kept conversations; the agent answers `conversation_list`. */
  listConversations(): void {
    this.send({ type: 'list_conversations' });
  }

  viewFile(path: string): void {
    this.send({ type: 'view_file', path });
  }

  addContext(paths: string[]): void {
    this.send({ type: 'add_context', paths });
  }

  removeContext(paths: string[]): void {
    this.send({ type: 'remove_context', paths });
  }

  saveFile(path: string, content: string): void {
    this.send({ type: 'save_file', path, content });
  }

  /** Asks the agent to stop the running turn; it answers with status "cancelled". */
  cancel(): void {
    this.send({ type: 'cancel' });
  }

  /** Applies one frame from the agent to the store. Frames the UI does not know are ignored. */
  handleFrame(data: unknown): void {
    const message = decodeAgentMessage(data);
    if (message) handleAgentMessage(message);
  }
}

/** The agent-to-UI message table: one store effect per message type. */
export function handleAgentMessage(m: AgentMessage): void {
  const s = useAppStore.getState();
  switch (m.type) {
    case 'status':
      if (m.status === 'thinking') s.setStatus('thinking');
      else s.finishCancelledTurn();
      break;
    case 'content_delta':
      s.appendStreaming(m.content);
      break;
    case 'tool_call_start':
      s.flushStreaming();
      s.setStatus('executing');
      s.addToolCall({ callId: m.call_id, tool: m.tool, args: m.args, status: 'running' });
      break;
    case 'tool_call_result':
      s.updateToolCall(m.call_id, m.result);
      break;
    case 'file_tree':
      s.setFileTree(m.tree);
      break;
    case 'file_content':
      s.viewFile(m.path, m.content, m.size, m.read_only);
      break;
    case 'file_edit':
      s.flushStreaming();
      s.addFileEdit(fileEditRecord(m));
      break;
    case 'context_update':
      s.setContextFiles(m.files);
      break;
    case 'context_status':
      s.setContextPercentage(m.percentage);
      break;
    case 'context_warning':
      s.setContextWarning(m.message);
      break;
    case 'file_saved':
      systemMessage(m.success ? 'Arquivo salvo: ' + m.path : saveFailedText(m.path, m.error, s.lang));
      s.answerSave(m.path, m.success);
      break;
    case 'clipboard_copy':
      void writeClipboard(m.content);
      break;
    case 'app_exit':
      void closeAppWindow();
      break;
    case 'command_result':
      if (m.command === '/clear' || m.command === '/reset') s.reset();
      else if (LEAVING_COMMANDS.has(m.command)) s.leaveConversation();
      systemMessage(m.message);
      break;
    case 'done':
      s.flushStreaming();
      s.setStatus('idle');
      break;
    case 'error':
      // An answer that failed before it began leaves no empty bubble behind.
      s.flushStreaming();
      s.dropEmptyAnswer();
      s.setStatus('error');
      systemMessage(m.message);
      break;
    case 'sandbox':
      s.setSandboxMode(m.mode);
      break;
    case 'edit_applied':
    case 'edit_rejected':
      // Answers to approve_edit, which the UI does not send.
      break;
    case 'reasoning_delta':
      s.appendReasoning(m.content);
      break;
    case 'conversation':
      s.showConversation(chatFromConversation(m.messages));
      break;
    case 'user_message':
      s.numberLastUserMessage(m.number);
      break;
    case 'conversation_list':
      s.setConversationList(conversationSummaries(m.conversations));
      break;
    default: {
      const unhandled: never = m;
      void unhandled;
    }
  }
}
