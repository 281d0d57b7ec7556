/** Keys the UI keeps in the webview's local storage. */
export const TOKEN_KEY = 'tavio-code-token';
export const USER_KEY = 'tavio-code-user';
export const SERVER_KEY = 'tavio-code-server';
export const LANG_KEY = 'tavio-code-lang';
export const GOOGLE_TOKEN_KEY = 'tavio-code-google-token';

/** Account service (and, derived from it, agent) address used when none is stored. */
export const DEFAULT_SERVER_ADDRESS = 'http://127.0.0.1:8082';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Storage full or unavailable: the value lives for this run only.
  }
}

export function removeKey(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // Nothing to do.
  }
}

/** The account service address the UI signs in to: the stored one, else the default. */
export function serverAddress(): string {
  return readKey(SERVER_KEY) || DEFAULT_SERVER_ADDRESS;
}
