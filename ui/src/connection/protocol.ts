/**
 * The messages between the UI and the agent: one JSON object per WebSocket text frame, named
 * by its `type`. Wire members keep the agent's snake_case; the store's records use camelCase.
 *
 * Frames from the agent are checked here, at the edge: `decodeAgentMessage` turns a frame into
 * one `AgentMessage` whose members have the types below, or into null for a frame the UI does
 * not know. Past this point nothing reads raw JSON.
 */
import { SANDBOX_MODES, type FileTreeNode, type SandboxMode } from '../store/records';

// ---- Agent to UI ----

export interface StatusMessage {
  type: 'status';
  /** "thinking" when a turn starts and after each round of tool calls; "cancelled" answers `cancel`. */
  status: 'thinking' | 'cancelled';
}

export interface ContentDeltaMessage {
  type: 'content_delta';
  content: string;
}

export interface ToolCallStartMessage {
  type: 'tool_call_start';
  tool: string;
  call_id: string;
  /** The parsed arguments; `{raw}` when the model's arguments were not valid JSON. */
  args: Record<string, unknown>;
}

export interface ToolCallResultMessage {
  type: 'tool_call_result';
  tool: string;
  call_id: string;
  /** At most the result's first 3000 characters. */
  result: string;
}

export interface FileEditMessage {
  type: 'file_edit';
  call_id: string;
  path: string;
  is_new: boolean;
  original: string;
  modified: string;
  diff: string;
  additions: number;
  deletions: number;
}

export interface ContextUpdateMessage {
  type: 'context_update';
  files: string[];
}

export interface ContextStatusMessage {
  type: 'context_status';
  percentage: number;
  tokens_used: number;
  tokens_total: number;
}

export interface ContextWarningMessage {
  type: 'context_warning';
  percentage: number;
  message: string;
  auto_compact: boolean;
}

export interface FileTreeMessage {
  type: 'file_tree';
  tree: FileTreeNode[];
  /** The project folder; absent in the planner's refreshes. */
  root?: string;
}

export interface FileContentMessage {
  type: 'file_content';
  path: string;
  content: string;
  /** The file's size in bytes (left out here only when a frame carried no number). */
  size?: number;
  /**
   * True when saving the shown text would not give the file back: its bytes are not UTF-8,
   * hold a NUL byte, or the text was cut at 50000 characters. Absent from an older agent.
   */
  read_only?: boolean;
}

export interface FileSavedMessage {
  type: 'file_saved';
  path: string;
  success: boolean;
  error?: string;
}

export interface EditAppliedMessage {
  type: 'edit_applied';
  call_id: string;
  result: string;
}

export interface EditRejectedMessage {
  type: 'edit_rejected';
  call_id: string;
}

export interface CommandResultMessage {
  type: 'command_result';
  /** The command word, lower-cased, with its slash. */
  command: string;
  message: string;
}

export interface ClipboardCopyMessage {
  type: 'clipboard_copy';
  content: string;
}

export interface AppExitMessage {
  type: 'app_exit';
}

export interface DoneMessage {
  type: 'done';
  usage?: { rounds: number };
}

export interface ErrorMessage {
  type: 'error';
  message: string;
}

/**
 * The session's sandbox mode: sent when a project opens (before its `file_tree`) and when
 * `/sandbox` changes it (before the command's `command_result`).
 */
export interface SandboxMessage {
  type: 'sandbox';
  mode: SandboxMode;
}

/** A piece of the model's reasoning; it comes before the answer's text, or between its pieces. */
export interface ReasoningDeltaMessage {
  type: 'reasoning_delta';
  content: string;
}

/** One piece of a kept conversation as the chat showed it, in order. */
export type ConversationItem =
  /** `number` counts the conversation's user messages from 1: what `/rewind N` takes. */
  | { type: 'user'; content: string; number: number }
  | { type: 'answer'; content: string; reasoning: string }
  /** A tool call; `result` is absent when it never finished. */
  | { type: 'tool'; tool: string; call_id: string; args: Record<string, unknown>; result?: string }
  /** A file the agent wrote: no `original`/`modified` texts here, the diff only. */
  | { type: 'file_edit'; call_id: string; path: string; is_new: boolean; diff: string; additions: number; deletions: number };

/** The session's conversation is now this one (after `/resume` or `/rewind`): the chat shows it instead. */
export interface ConversationMessage {
  type: 'conversation';
  id: string;
  messages: ConversationItem[];
}

/** The chat message just sent is user message `number` of the current conversation. */
export interface UserMessageMessage {
  type: 'user_message';
  number: number;
}

/** One kept conversation of the open project; `number` is what `/resume n` takes. */
export interface ConversationSummaryWire {
  number: number;
  id: string;
  title: string;
  /** "YYYY-MM-DD HH:MM:SS", local time of the last change. */
  updated: string;
  user_messages: number;
  current: boolean;
}

/** The answer to `list_conversations`: the open project's kept conversations, newest first. */
export interface ConversationListMessage {
  type: 'conversation_list';
  conversations: ConversationSummaryWire[];
}

export type AgentMessage =
  | StatusMessage
  | ContentDeltaMessage
  | ToolCallStartMessage
  | ToolCallResultMessage
  | FileEditMessage
  | ContextUpdateMessage
  | ContextStatusMessage
  | ContextWarningMessage
  | FileTreeMessage
  | FileContentMessage
  | FileSavedMessage
  | EditAppliedMessage
  | EditRejectedMessage
  | CommandResultMessage
  | ClipboardCopyMessage
  | AppExitMessage
  | DoneMessage
  | ErrorMessage
  | ReasoningDeltaMessage
  | ConversationMessage
  | UserMessageMessage
  | ConversationListMessage
  | SandboxMessage;

export type AgentMessageType = AgentMessage['type'];

// ---- UI to agent ----

export type ClientMessage =
  | { type: 'message'; content: string; project_path?: string }
  | { type: 'browse_files'; path?: string }
  | { type: 'view_file'; path: string }
  | { type: 'add_context'; paths: string[] }
  | { type: 'remove_context'; paths: string[] }
  | { type: 'save_file'; path: string; content: string }
  | { type: 'approve_edit'; call_id: string; approved: boolean }
  | { type: 'cancel' }
  | { type: 'list_conversations' };

// ---- Decoding ----

type Json = Record<string, unknown>;

/** Text of a member: strings as they are, a missing member as "", anything else as its String form. */
const str = (v: unknown): string => (typeof v === 'string' ? v : v == null ? '' : String(v));
/** A finite number, else 0. */
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const optionalStr = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const isObject = (v: unknown): v is Json => v !== null && typeof v === 'object' && !Array.isArray(v);
/** A whole number of at least 1, else null. */
const positive = (v: unknown): number | null => (typeof v === 'number' && Number.isInteger(v) && v >= 1 ? v : null);

/** One item of a kept conversation; null for an item the UI does not know how to draw. */
function conversationItem(m: unknown): ConversationItem | null {
  if (!isObject(m)) return null;
  switch (m.type) {
    case 'user': {
      const number = positive(m.number);
      return number === null ? null : { type: 'user', content: str(m.content), number };
    }
    case 'answer':
      return { type: 'answer', content: str(m.content), reasoning: str(m.reasoning) };
    case 'tool':
      return {
        type: 'tool',
        tool: str(m.tool),
        call_id: str(m.call_id),
        args: isObject(m.args) ? m.args : {},
        ...(m.result != null && { result: str(m.result) }),
      };
    case 'file_edit':
      return {
        type: 'file_edit',
        call_id: str(m.call_id),
        path: str(m.path),
        is_new: m.is_new === true,
        diff: str(m.diff),
        additions: num(m.additions),
        deletions: num(m.deletions),
      };
    default:
      return null;
  }
}

function conversationSummary(m: unknown): ConversationSummaryWire | null {
  if (!isObject(m)) return null;
  const number = positive(m.number);
  if (number === null) return null;
  return {
    number,
    id: str(m.id),
    title: str(m.title),
    updated: str(m.updated),
    user_messages: num(m.user_messages),
    current: m.current === true,
  };
}

/** The items of a list that decode, in order; anything else reads as an empty list. */
function listOf<T>(v: unknown, decode: (item: unknown) => T | null): T[] {
  if (!Array.isArray(v)) return [];
  const out: T[] = [];
  for (const item of v) {
    const decoded = decode(item);
    if (decoded !== null) out.push(decoded);
  }
  return out;
}

/** Null when the frame names a known type but carries nothing the UI can act on. */
type Decoder<T extends AgentMessageType> = (m: Json) => Extract<AgentMessage, { type: T }> | null;

/** One decoder per agent message type; the mapped type makes a missing one a compile error. */
const DECODERS: { [T in AgentMessageType]: Decoder<T> } = {
  status: (m) => (m.status === 'thinking' || m.status === 'cancelled' ? { type: 'status', status: m.status } : null),
  content_delta: (m) => ({ type: 'content_delta', content: str(m.content) }),
  tool_call_start: (m) => ({
    type: 'tool_call_start',
    tool: str(m.tool),
    call_id: str(m.call_id),
    args: m.args !== null && typeof m.args === 'object' ? (m.args as Json) : {},
  }),
  tool_call_result: (m) => ({ type: 'tool_call_result', tool: str(m.tool), call_id: str(m.call_id), result: str(m.result) }),
  file_edit: (m) => ({
    type: 'file_edit',
    call_id: str(m.call_id),
    path: str(m.path),
    is_new: m.is_new === true,
    original: str(m.original),
    modified: str(m.modified),
    diff: str(m.diff),
    additions: num(m.additions),
    deletions: num(m.deletions),
  }),
  context_update: (m) => ({ type: 'context_update', files: Array.isArray(m.files) ? m.files.map(str) : [] }),
  context_status: (m) => ({
    type: 'context_status',
    percentage: num(m.percentage),
    tokens_used: num(m.tokens_used),
    tokens_total: num(m.tokens_total),
  }),
  context_warning: (m) => ({
    type: 'context_warning',
    percentage: num(m.percentage),
    message: str(m.message),
    auto_compact: m.auto_compact === true,
  }),
  // The tree is taken as sent: it can hold tens of thousands of nodes, and the tree view
  // reads every member defensively.
  file_tree: (m) => ({
    type: 'file_tree',
    tree: Array.isArray(m.tree) ? (m.tree as FileTreeNode[]) : [],
    root: optionalStr(m.root),
  }),
  file_content: (m) => ({
    type: 'file_content',
    path: str(m.path),
    content: str(m.content),
    size: typeof m.size === 'number' ? m.size : undefined,
    read_only: typeof m.read_only === 'boolean' ? m.read_only : undefined,
  }),
  file_saved: (m) => ({ type: 'file_saved', path: str(m.path), success: m.success === true, error: optionalStr(m.error) }),
  edit_applied: (m) => ({ type: 'edit_applied', call_id: str(m.call_id), result: str(m.result) }),
  edit_rejected: (m) => ({ type: 'edit_rejected', call_id: str(m.call_id) }),
  command_result: (m) => ({ type: 'command_result', command: str(m.command), message: str(m.message) }),
  clipboard_copy: (m) => ({ type: 'clipboard_copy', content: str(m.content) }),
  app_exit: () => ({ type: 'app_exit' }),
  done: (m) => {
    const usage = m.usage !== null && typeof m.usage === 'object' ? (m.usage as Json) : null;
    return usage ? { type: 'done', usage: { rounds: num(usage.rounds) } } : { type: 'done' };
  },
  error: (m) => ({ type: 'error', message: str(m.message) }),
  reasoning_delta: (m) => ({ type: 'reasoning_delta', content: str(m.content) }),
  conversation: (m) => ({ type: 'conversation', id: str(m.id), messages: listOf(m.messages, conversationItem) }),
  user_message: (m) => {
    const number = positive(m.number);
    return number === null ? null : { type: 'user_message', number };
  },
  conversation_list: (m) => ({ type: 'conversation_list', conversations: listOf(m.conversations, conversationSummary) }),
  sandbox: (m) => (SANDBOX_MODES.includes(m.mode as SandboxMode) ? { type: 'sandbox', mode: m.mode as SandboxMode } : null),
};

/**
 * One frame from the agent as a typed message. Null for a frame that is not a JSON object, whose
 * `type` the UI does not know, or a `status` with another value; members of the wrong type
 * read as empty values.
 */
export function decodeAgentMessage(frame: unknown): AgentMessage | null {
  let value: unknown;
  try {
    value = JSON.parse(typeof frame === 'string' ? frame : String(frame));
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const m = value as Json;
  const type = m.type;
  if (typeof type !== 'string' || !Object.hasOwn(DECODERS, type)) return null;
  return DECODERS[type as AgentMessageType](m);
}
