/** Records held in the app store. Wire fields in snake_case become camelCase here. */

export type Role = 'user' | 'assistant' | 'system';

export type AgentStatus = 'idle' | 'thinking' | 'executing' | 'error';

/** How the agent confines the commands the model runs (the user's own never are). */
export type SandboxMode = 'project' | 'offline' | 'off';
export const SANDBOX_MODES: readonly SandboxMode[] = ['project', 'offline', 'off'];

export interface ToolCall {
  callId: string;
  tool: string;
  args: Record<string, unknown>;
  /** "stopped": the turn was cancelled before the result came. */
  status: 'running' | 'done' | 'stopped';
  result?: string;
}

export interface FileEdit {
  callId: string;
  path: string;
  isNew: boolean;
  diff: string;
  additions: number;
  deletions: number;
}

export interface ChatMessage {
  id: string;
  role: Role;
  content: string;
  toolCalls?: ToolCall[];
  fileEdits?: FileEdit[];
  /**
   * Assistant messages only: the model's reasoning, shown apart from the answer. The rounds of
   * a turn are set apart by a blank line. Absent when the model sent none.
   */
  reasoning?: string;
  /** Assistant messages only: the turn was stopped before it finished. */
  interrupted?: boolean;
  /**
   * User messages only: the message's number among the user messages of the agent's current
   * conversation, from 1 (what `/rewind N` takes). Absent until the agent numbers it, and taken
   * away once the chat on screen is no longer the agent's current conversation.
   */
  number?: number;
}

/** One kept conversation of the open project, as the agent lists them (newest first). */
export interface ConversationSummary {
  /** What `/resume n` takes. */
  number: number;
  id: string;
  /** The first user message, cut short by the agent. */
  title: string;
  /** "YYYY-MM-DD HH:MM:SS", local time of the last change. */
  updated: string;
  userMessages: number;
  /** The agent's current conversation. */
  current: boolean;
}

export interface ViewedFile {
  path: string;
  content: string;
  /** Size on disk in bytes, as the agent reported it (absent when unknown). */
  size?: number;
  /** The agent's word that the text must not be saved back (absent from an older agent). */
  readOnly?: boolean;
}

/** The agent's answer to one `save_file`: `path` as the agent wrote it. */
export interface SaveAnswer {
  path: string;
  success: boolean;
}

export interface ServerConfig {
  wsUrl: string;
}

export interface FileTreeNode {
  name: string;
  path: string;
  type: 'directory' | 'file';
  size?: number;
  children?: FileTreeNode[];
}

/** Whatever the account service returned at sign-in; only `name` is read. */
export type UserRecord = { name?: unknown; [key: string]: unknown };
