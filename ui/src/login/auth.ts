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

/** The service's browser sign-in page, opened in the user's browser. */
export const GOOGLE_SIGN_IN_PATH = '/connect/google?from=taviocode';

/** The service's own words when it has no Google sign-in (the heading of its page). */
export const GOOGLE_UNAVAILABLE = 'Google sign-in is not available';

export type GoogleSignInCheck = { available: true } | { available: false; message: string };

const words = (text: string | null | undefined) => (text ?? '').replace(/\s+/g, ' ').trim();

/** The heading and first paragraph of an HTML page. */
function pageText(html: string): { heading: string; text: string } {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const heading = words(doc.querySelector('h1')?.textContent);
  const paragraph = words(doc.querySelector('p')?.textContent);
  return { heading, text: [heading, paragraph].filter(Boolean).join('\n') };
}

/** The `error` and `message` members of a JSON answer, one per line. */
function jsonText(body: string): string {
  try {
    const d = JSON.parse(body) as Record<string, unknown>;
    return [d?.error, d?.message].filter((v): v is string => typeof v === 'string' && v !== '').join('\n');
  } catch {
    return '';
  }
}

/**
 * Whether the service at `server` has a Google sign-in, asked of the page the browser is sent
 * to. A service without one says so: with "501 Not Implemented" (its `error` and `message` in
 * JSON, or a page), with no such page at all (404), or with its page headed "Google sign-in is
 * not available"; the message to show is the service's own. A redirect or any other page
 * means the sign-in goes on in the browser. Null when the page cannot be read from here (no
 * answer, a refused origin, a failing service): nothing is known, the screen keeps waiting.
 */
export async function checkGoogleSignIn(server: string, fetchImpl: typeof fetch = fetch): Promise<GoogleSignInCheck | null> {
  let res: Response;
  let body: string;
  try {
    res = await fetchImpl(server + GOOGLE_SIGN_IN_PATH, {
      headers: { Accept: 'application/json, text/html;q=0.9' },
      redirect: 'manual',
    });
    if (res.type === 'opaqueredirect' || (res.status >= 300 && res.status < 400)) return { available: true };
    body = await res.text();
  } catch {
    return null;
  }
  const type = res.headers.get('Content-Type') ?? '';
  const said = type.includes('json') ? jsonText(body) : type.includes('html') ? pageText(body).text : '';
  if (res.status === 404) return { available: false, message: GOOGLE_UNAVAILABLE };
  if (res.status === 501) return { available: false, message: said || GOOGLE_UNAVAILABLE };
  if (!res.ok) return null;
  if (type.includes('html')) {
    const page = pageText(body);
    if (page.heading === GOOGLE_UNAVAILABLE) return { available: false, message: page.text };
  }
  return { available: true };
}
