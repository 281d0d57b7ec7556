import { afterEach, describe, expect, it, test, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { LoginScreen } from './LoginScreen';

type Reply = { status: number; body: unknown } | 'network' | 'notjson';
function mockFetch(reply: Reply) {
  const fn = vi.fn(async (_url: string, _init?: RequestInit) => {
    if (reply === 'network') throw new TypeError('Failed to fetch');
    if (reply === 'notjson') return new Response('<html>', { status: 200 });
    return new Response(JSON.stringify(reply.body), { status: reply.status, headers: { 'Content-Type': 'application/json' } });
  });
  vi.stubGlobal('fetch', fn);
  return fn;
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function setup() {
  const onLogin = vi.fn();
  render(<LoginScreen onLogin={onLogin} />);
  return { onLogin, user: userEvent.setup() };
}
const email = () => screen.getByPlaceholderText('Email') as HTMLInputElement;
const password = () => screen.getByPlaceholderText('Password') as HTMLInputElement;
const apiKeyBox = () => screen.getByPlaceholderText(/^tav_x+$/) as HTMLInputElement;
const errorText = () => document.querySelector('.login-error')?.textContent ?? null;
const storedKeys = () => Object.keys(localStorage).sort();

describe('sign-in with e-mail and password', () => {
  it('success stores token, server and user, then hands them over', async () => {
    const fetchFn = mockFetch({ status: 200, body: { token: 'T1', user: { name: 'Ana', email: 'a@x' } } });
    const { onLogin, user } = setup();
    expect(document.activeElement).toBe(email());
    await user.type(email(), 'a@x');
    await user.type(password(), 'pw{Enter}');
    expect(onLogin).toHaveBeenCalledWith('T1', { name: 'Ana', email: 'a@x' }, { wsUrl: 'ws://127.0.0.1:8083/ws' });
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('http://127.0.0.1:8082/api/tavio/auth');
    expect(init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' } });
    expect(JSON.parse(init!.body as string)).toEqual({ email: 'a@x', password: 'pw' });
    expect(localStorage.getItem('tavio-code-token')).toBe('T1');
    expect(localStorage.getItem('tavio-code-server')).toBe('http://127.0.0.1:8082');
    expect(JSON.parse(localStorage.getItem('tavio-code-user')!)).toEqual({ name: 'Ana', email: 'a@x' });
    expect(JSON.stringify(localStorage)).not.toContain('pw');
  });

  it('a ws_url from the service is used for this run', async () => {
    mockFetch({ status: 200, body: { token: 'T', user: { name: 'A' }, config: { ws_url: 'ws://agent.example:9/ws' } } });
    const { onLogin, user } = setup();
    await user.type(email(), 'a');
    await user.type(password(), 'b');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(onLogin.mock.calls[0][2]).toEqual({ wsUrl: 'ws://agent.example:9/ws' });
    expect(localStorage.getItem('tavio-code-server')).toBe('http://127.0.0.1:8082');
  });

  test.each([
    ['missing e-mail', '', 'pw', null, 'Email and password required'],
    ['missing password', 'a@x', '', null, 'Email and password required'],
    ['refused with a reason', 'a@x', 'pw', { status: 401, body: { error: 'Invalid credentials' } }, 'Invalid credentials'],
    ['refused without a reason', 'a@x', 'pw', { status: 500, body: {} }, 'Authentication failed'],
    ['no connection', 'a@x', 'pw', 'network', 'Server unavailable. Check the address.'],
    ['an answer that is not JSON', 'a@x', 'pw', 'notjson', 'Server unavailable. Check the address.'],
  ] as const)('%s', async (_n, mail, pass, reply, shown) => {
    const fetchFn = mockFetch(reply ?? { status: 200, body: {} });
    localStorage.setItem('tavio-code-server', 'http://127.0.0.1:8082');
    const { onLogin, user } = setup();
    if (mail) await user.type(email(), mail);
    if (pass) await user.type(password(), pass);
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(errorText()).toBe(shown);
    expect(onLogin).not.toHaveBeenCalled();
    expect(fetchFn).toHaveBeenCalledTimes(reply ? 1 : 0);
    expect(storedKeys()).toEqual(['tavio-code-server']);
    expect(email().value).toBe(mail);
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
  });

  it('shows "Signing in..." and disables the button while the request runs', async () => {
    let release!: (r: Response) => void;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((r) => (release = r))));
    const { user } = setup();
    await user.type(email(), 'a');
    await user.type(password(), 'b{Enter}');
    const busy = screen.getByRole('button', { name: 'Signing in...' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    await act(async () => release(new Response('{"error":"no"}', { status: 403 })));
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
  });
});

describe('sign-in with an API key', () => {
  it('switching modes keeps the typed e-mail and the error', async () => {
    mockFetch({ status: 200, body: {} });
    const { user } = setup();
    await user.type(email(), 'keep@me');
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    await user.click(screen.getByRole('tab', { name: 'API Key' }));
    expect(document.activeElement).toBe(apiKeyBox());
    expect(screen.getByText('Generate your API key at 127.0.0.1:8082/dashboard/api-keys')).toBeTruthy();
    expect(errorText()).toBe('Email and password required');
    await user.click(screen.getByRole('tab', { name: 'Email / Password' }));
    expect(email().value).toBe('keep@me');
  });

  test.each([
    ['a key without the prefix', 'abc_123', null, 'API key must start with tav_'],
    ['a refused key', 'tav_revoked', { status: 401, body: { error: 'Invalid API key' } }, 'Invalid API key'],
  ] as const)('%s', async (_n, key, reply, shown) => {
    const fetchFn = mockFetch(reply ?? { status: 200, body: {} });
    const { onLogin, user } = setup();
    await user.click(screen.getByRole('tab', { name: 'API Key' }));
    await user.type(apiKeyBox(), key + '{Enter}');
    expect(errorText()).toBe(shown);
    expect(onLogin).not.toHaveBeenCalled();
    expect(fetchFn).toHaveBeenCalledTimes(reply ? 1 : 0);
  });

  it('a good key signs in with the api_key body only', async () => {
    const fetchFn = mockFetch({ status: 200, body: { token: 'K', user: { name: 'Bot' } } });
    const { onLogin, user } = setup();
    await user.click(screen.getByRole('tab', { name: 'API Key' }));
    await user.type(apiKeyBox(), 'tav_good{Enter}');
    expect(JSON.parse(fetchFn.mock.calls[0][1]!.body as string)).toEqual({ api_key: 'tav_good' });
    expect(onLogin).toHaveBeenCalledWith('K', { name: 'Bot' }, { wsUrl: 'ws://127.0.0.1:8083/ws' });
    expect(JSON.stringify(localStorage)).not.toContain('tav_good');
  });
});

describe('server field', () => {
  it('starts from the stored address, toggles, and Enter in it does nothing', async () => {
    const fetchFn = mockFetch({ status: 200, body: { token: 'T', user: {} } });
    localStorage.setItem('tavio-code-server', 'https://acct.example');
    const { user, onLogin } = setup();
    const toggle = screen.getByText(/Server: https:\/\/acct\.example/);
    expect(toggle.textContent).toBe('\u25B8 Server: https://acct.example');
    await user.click(toggle);
    const field = screen.getByPlaceholderText('http://127.0.0.1:8082') as HTMLInputElement;
    expect(toggle.textContent!.startsWith('\u25BE')).toBe(true);
    await user.type(email(), 'a');
    await user.type(password(), 'b');
    await user.clear(field);
    await user.type(field, 'http://10.0.0.1:8082/{Enter}');
    expect(fetchFn).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(fetchFn.mock.calls[0][0]).toBe('http://10.0.0.1:8082//api/tavio/auth');
    expect(onLogin.mock.calls[0][2]).toEqual({ wsUrl: 'ws://10.0.0.1:8083//ws' });
    expect(localStorage.getItem('tavio-code-server')).toBe('http://10.0.0.1:8082/');
  });
});

describe('browser sign-in', () => {
  const GOOGLE_URL = 'http://127.0.0.1:8082/connect/google?from=taviocode';
  const VALIDATE_URL = 'http://127.0.0.1:8082/api/tavio/validate';
  type Page = { status: number; type?: string; body?: string } | 'network';
  const answer = (page: Page) => {
    if (page === 'network') throw new TypeError('Failed to fetch');
    return new Response(page.body ?? null, { status: page.status, headers: page.type ? { 'Content-Type': page.type } : {} });
  };
  const REDIRECT: Page = { status: 302 };

  /** `google` answers the check of the sign-in page, `validate` the token's validation. */
  async function startWaiting(validate: Reply, google: Page = REDIRECT) {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const validateFetch = mockFetch(validate);
    const fetchFn = vi.fn(async (url: string, init?: RequestInit) =>
      url === GOOGLE_URL ? answer(google) : validateFetch(url, init),
    );
    vi.stubGlobal('fetch', fetchFn);
    const openSpy = vi.spyOn(window, 'open').mockReturnValue(null);
    const onLogin = vi.fn();
    render(<LoginScreen onLogin={onLogin} />);
    fireEvent.click(screen.getByRole('button', { name: 'Sign in with Google' }));
    expect(openSpy).toHaveBeenCalledWith(GOOGLE_URL, '_blank');
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe(GOOGLE_URL);
    expect(init).toMatchObject({ redirect: 'manual' });
    await act(() => new Promise<void>((r) => setTimeout(r, 0))); // the check's answer
    return { validations: () => fetchFn.mock.calls.filter(([u]) => u === VALIDATE_URL), onLogin };
  }
  const waitingShown = () => screen.queryByText('Waiting for Google authentication...') !== null;

  it('polls every second, takes the token once, validates it and signs in', async () => {
    const { validations, onLogin } = await startWaiting({ status: 200, body: { valid: true, user: { name: 'G' } } });
    expect(waitingShown()).toBe(true);
    expect((screen.getByRole('button', { name: 'Waiting...' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(validations()).toEqual([]);
    localStorage.setItem('tavio-code-google-token', 'GT');
    await act(async () => vi.advanceTimersByTime(999));
    expect(validations()).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    await vi.waitFor(() => expect(onLogin).toHaveBeenCalledWith('GT', { name: 'G' }, { wsUrl: 'ws://127.0.0.1:8083/ws' }));
    expect(localStorage.getItem('tavio-code-google-token')).toBeNull();
    const [[, init]] = validations();
    expect(init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer GT' } });
    expect(init!.body).toBeUndefined();
    expect(localStorage.getItem('tavio-code-token')).toBe('GT');
  });

  test.each([
    ['not valid', { status: 200, body: { valid: false } }],
    ['a failed check', 'network'],
  ] as const)('%s returns silently to the plain screen', async (_n, reply) => {
    const { validations, onLogin } = await startWaiting(reply);
    localStorage.setItem('tavio-code-google-token', 'BAD');
    await act(async () => vi.advanceTimersByTime(1000));
    await vi.waitFor(() => expect(validations()).toHaveLength(1));
    expect(onLogin).not.toHaveBeenCalled();
    expect(waitingShown()).toBe(false);
    expect(errorText()).toBeNull();
    expect(screen.getByRole('button', { name: 'Sign in with Google' })).toBeTruthy();
  });

  // The page of a service that runs on the user's machine, as it serves it.
  const LOCAL_PAGE = `<!doctype html><html lang="en"><head><title>Tavio Code - Google sign-in</title></head>
<body><main>
  <h1>Google sign-in is not available</h1>
  <p>This Tavio Code server runs on your own machine and has no Google sign-in.</p>
  <p>Close this window and, in Tavio Code, sign in with your email and password.</p>
</main></body></html>`;

  test.each([
    [
      'its page says so',
      { status: 200, type: 'text/html; charset=utf-8', body: LOCAL_PAGE },
      'Google sign-in is not available\nThis Tavio Code server runs on your own machine and has no Google sign-in.',
    ],
    [
      'it answers 501 in JSON',
      { status: 501, type: 'application/json', body: JSON.stringify({ error: 'Google sign-in is not available', message: 'Use an API key.' }) },
      'Google sign-in is not available\nUse an API key.',
    ],
    ['it has no such page', { status: 404, type: 'application/json', body: '{"error":"not found"}' }, 'Google sign-in is not available'],
  ])('a service without Google sign-in: %s; waiting stops with its message', async (_n, page, shown) => {
    await startWaiting({ status: 200, body: { valid: true } }, page);
    expect(waitingShown()).toBe(false);
    expect(errorText()).toBe(shown);
    expect(screen.getByRole('button', { name: 'Sign in with Google' })).toBeTruthy();
    // Polling has stopped: a token left later is not taken.
    localStorage.setItem('tavio-code-google-token', 'LATE');
    await act(async () => vi.advanceTimersByTime(3000));
    expect(localStorage.getItem('tavio-code-google-token')).toBe('LATE');
  });

  test.each([
    ['a redirect to the provider', REDIRECT],
    ['a page of its own', { status: 200, type: 'text/html', body: '<h1>Continue with Google</h1>' }],
    ['no answer', 'network'],
    ['a failing service', { status: 500, type: 'application/json', body: '{"error":"internal error"}' }],
  ] as const)('%s: the screen keeps waiting', async (_n, page) => {
    await startWaiting({ status: 200, body: { valid: true } }, page);
    expect(waitingShown()).toBe(true);
    expect(errorText()).toBeNull();
  });
});
