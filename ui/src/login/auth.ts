import { agentSocketUrl } from '../store/agentSocketUrl';
import { DEFAULT_SERVER_ADDRESS, SERVER_KEY, TOKEN_KEY, USER_KEY, writeKey } from '../store/persisted';
import type { ServerConfig, UserRecord } from '../store/records';

/** Every API key of the account service begins with this. */
export const API_KEY_PREFIX = 'tav_';

export const TEXTS = {
  required: 'Email and password required',
  badPrefix: `API key must start with ${API_KEY_PREFIX}`,
  failed: 'Authentication failed',
  unavailable: 'Server unavailable. Check the address.',
};

/** Host and port of the default server address, shown in the API-key hint. */
export const API_KEY_HINT_HOST = new URL(DEFAULT_SERVER_ADDRESS).host;

export type SignInResult =
  | { ok: true; token: string; user: UserRecord | null; config: ServerConfig }
  | { ok: false; error: string };

export type Credentials = { mode: 'credentials'; email: string; password: string } | { mode: 'apikey'; apiKey: string };

/** Stores what a successful sign-in returned (never the password or the key). */
export function storeSignIn(token: string, server: string, user: UserRecord | null): void {
  writeKey(TOKEN_KEY, token);
  writeKey(SERVER_KEY, server);
  writeKey(USER_KEY, JSON.stringify(user));
}

const asUser = (v: unknown): UserRecord | null =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as UserRecord) : null;

/** Signs in at the account service at `server` (used exactly as typed). */
export async function signIn(server: string, credentials: Credentials, fetchImpl: typeof fetch = fetch): Promise<SignInResult> {
  let body: Record<string, string>;
  if (credentials.mode === 'apikey') {
    if (!credentials.apiKey.startsWith(API_KEY_PREFIX)) return { ok: false, error: TEXTS.badPrefix };
    body = { api_key: credentials.apiKey };
  } else {
    if (!credentials.email || !credentials.password) return { ok: false, error: TEXTS.required };
    body = { email: credentials.email, password: credentials.password };
  }

  let okStatus: boolean;
  let data: unknown;
  try {
    const res = await fetchImpl(server + '/api/tavio/auth', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    okStatus = res.ok;
    data = await res.json();
  } catch {
    return { ok: false, error: TEXTS.unavailable };
  }
  const d = (data !== null && typeof data === 'object' ? data : {}) as Record<string, unknown>;
  if (!okStatus) {
    return { ok: false, error: typeof d.error === 'string' && d.error ? d.error : TEXTS.failed };
  }
  // A success without a token cannot sign anyone in.
  if (typeof d.token !== 'string' || d.token === '') return { ok: false, error: TEXTS.failed };
  const user = asUser(d.user);
  const cfg = d.config as Record<string, unknown> | undefined;
  const wsUrl = cfg && typeof cfg === 'object' && typeof cfg.ws_url === 'string' && cfg.ws_url ? cfg.ws_url : agentSocketUrl(server);
  storeSignIn(d.token, server, user);
  return { ok: true, token: d.token, user, config: { wsUrl } };
}

/** Checks a token handed over by the browser sign-in; null when it is not valid or the check fails. */
export async function validateToken(
  server: string,
  token: string,
  fetchImpl: typeof fetch = fetch,
): Promise<{ user: UserRecord | null } | null> {
  try {
    const res = await fetchImpl(server + '/api/tavio/validate', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token },
    });
    const data = (await res.json()) as Record<string, unknown> | null;
    if (!data || data.valid !== true) return null;
    return { user: asUser(data.user) };
  } catch {
    return null;
  }
}
