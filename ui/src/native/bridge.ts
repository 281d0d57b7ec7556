/**
 * The page's only door to the desktop shell.
 *
 * Contract with the shell: before the page's scripts run, the shell injects
 *
 *   window.__TAVIO_NATIVE__ = { invoke(command: string, args?: object): Promise<unknown> }
 *
 * which forwards a command by name to the shell and resolves with its answer (or rejects
 * with an error text). The UI calls three commands:
 *
 *   "dialog:open"   args { directory: boolean, multiple: boolean, title: string }
 *                   resolves with the chosen absolute path (a string), or null on cancel
 *   "process:exit"  args { code: number }   ends the application
 *   "sidecar:open"  args { path: string }   opens an http(s) or mailto address in the user's browser
 *
 * In an ordinary browser (development server, end-to-end tests) there is no bridge: the
 * folder choice falls back to a text prompt, closing uses window.close() and addresses open
 * with window.open().
 */

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __TAVIO_NATIVE__?: NativeBridge;
  }
}

export interface OpenDialogOptions {
  directory: boolean;
  multiple: boolean;
  title: string;
}

export const PROJECT_FOLDER_DIALOG: OpenDialogOptions = {
  directory: true,
  multiple: false,
  title: 'Selecionar pasta do projeto',
};

/** Prompt text used when no native dialog exists. */
export const FOLDER_PROMPT_TEXT = 'Caminho absoluto da pasta do projeto:';

export function nativeBridge(): NativeBridge | null {
  const bridge = typeof window !== 'undefined' ? window.__TAVIO_NATIVE__ : undefined;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

/**
 * Shows the open dialog. Resolves with what the user chose (a string for a single
 * folder), or null when the user cancels or the dialog fails.
 */
export async function open(options: OpenDialogOptions): Promise<unknown> {
  const bridge = nativeBridge();
  if (bridge) {
    try {
      return await bridge.invoke('dialog:open', { ...options });
    } catch {
      return null;
    }
  }
  const answer = window.prompt(FOLDER_PROMPT_TEXT, '');
  if (answer === null) return null;
  const path = answer.trim();
  return path.startsWith('/') ? path : null;
}

/** Closes the application window. */
export async function closeAppWindow(): Promise<void> {
  const bridge = nativeBridge();
  if (bridge) {
    try {
      await bridge.invoke('process:exit', { code: 0 });
      return;
    } catch {
      // Fall back to closing the page's window.
    }
  }
  window.close();
}

/** Opens an http(s) or mailto address in the user's browser, through the shell when there is one. */
export async function openInBrowser(url: string): Promise<void> {
  const bridge = nativeBridge();
  if (bridge) {
    try {
      await bridge.invoke('sidecar:open', { path: url });
      return;
    } catch {
      // Refused or failed: try a new window, which the shell also hands to the browser.
    }
  }
  window.open(url, '_blank', 'noopener');
}
