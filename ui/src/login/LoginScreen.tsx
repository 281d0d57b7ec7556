import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { agentSocketUrl } from '../store/agentSocketUrl';
import { DEFAULT_SERVER_ADDRESS, GOOGLE_TOKEN_KEY, readKey, removeKey, serverAddress } from '../store/persisted';
import type { ServerConfig, UserRecord } from '../store/records';
import {
  API_KEY_HINT_HOST,
  API_KEY_PREFIX,
  checkGoogleSignIn,
  GOOGLE_SIGN_IN_PATH,
  signIn,
  storeSignIn,
  validateToken,
} from './auth';

export interface LoginScreenProps {
  onLogin(token: string, user: UserRecord | null, config: ServerConfig): void;
}

export const GOOGLE_POLL_MS = 1000;

function GoogleMark() {
  return (
    <svg className="google-mark" width="16" height="16" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.3 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.9 6.1C12.5 13.6 17.8 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 2.9-2.2 5.4-4.7 7.1l7.6 5.9c4.4-4.1 6.9-10.1 6.9-17.5z" />
      <path fill="#FBBC05" d="M10.6 28.6c-.5-1.4-.8-3-.8-4.6s.3-3.2.8-4.6l-7.9-6.1C1 16.6 0 20.2 0 24s1 7.4 2.7 10.7l7.9-6.1z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.6-5.9c-2.1 1.4-4.9 2.3-8.3 2.3-6.2 0-11.5-4.1-13.4-9.9l-7.9 6.1C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

export function LoginScreen({ onLogin }: LoginScreenProps) {
  const [mode, setMode] = useState<'credentials' | 'apikey'>('credentials');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [server, setServer] = useState(serverAddress);
  const [error, setError] = useState('');
  const [signingIn, setSigningIn] = useState(false);
  const [showServer, setShowServer] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const serverRef = useRef(server);
  serverRef.current = server;
  const onLoginRef = useRef(onLogin);
  onLoginRef.current = onLogin;

  const submit = async () => {
    setSigningIn(true);
    setError('');
    try {
      const result = await signIn(
        server,
        mode === 'apikey' ? { mode, apiKey } : { mode, email, password },
      );
      if (result.ok) onLogin(result.token, result.user, result.config);
      else setError(result.error);
    } finally {
      setSigningIn(false);
    }
  };

  const onFieldKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      if (!signingIn) void submit();
    }
  };

  const mounted = useRef(true);
  // Each browser sign-in started gets a number; an answer about an older one is ignored.
  const browserAttempt = useRef(0);

  const startBrowserSignIn = () => {
    window.open(server + GOOGLE_SIGN_IN_PATH, '_blank');
    setWaiting(true);
    setError('');
    // A service without Google sign-in would leave the screen waiting for ever: ask it, and
    // on its "no" stop waiting and show what it says.
    const attempt = ++browserAttempt.current;
    void checkGoogleSignIn(server).then((check) => {
      if (!mounted.current || attempt !== browserAttempt.current || !check || check.available) return;
      setWaiting(false);
      setError(check.message);
    });
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // While waiting, look for the token the browser sign-in leaves in local storage.
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => {
      const token = readKey(GOOGLE_TOKEN_KEY);
      if (!token) return;
      removeKey(GOOGLE_TOKEN_KEY);
      clearInterval(timer);
      browserAttempt.current++;
      setWaiting(false);
      const address = serverRef.current;
      void validateToken(address, token).then((answer) => {
        if (!mounted.current || !answer) return;
        storeSignIn(token, address, answer.user);
        onLoginRef.current(token, answer.user, { wsUrl: agentSocketUrl(address) });
      });
    }, GOOGLE_POLL_MS);
    return () => clearInterval(timer);
  }, [waiting]);

  return (
    <div className="login-screen">
      <div className="login-card">
        <div className="login-logo">
          Tavio <span className="login-logo-code">Code</span>
        </div>
        <div className="login-by">by Norvale</div>

        {error && <div className="login-error">{error}</div>}
        {waiting && (
          <div className="login-waiting">
            <div>Waiting for Google authentication...</div>
            <div className="login-waiting-sub">Complete login in your browser</div>
          </div>
        )}

        <div className="login-tabs" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected={mode === 'credentials'}
            className={`login-tab${mode === 'credentials' ? ' active' : ''}`}
            onClick={() => setMode('credentials')}
          >
            Email / Password
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={mode === 'apikey'}
            className={`login-tab${mode === 'apikey' ? ' active' : ''}`}
            onClick={() => setMode('apikey')}
          >
            API Key
          </button>
        </div>

        {mode === 'credentials' ? (
          <div className="login-fields" key="credentials">
            <input
              className="login-input"
              type="email"
              placeholder="Email"
              autoFocus
              value={email}
              onChange={(e) => setEmail(e.target.value)}
              onKeyDown={onFieldKey}
            />
            <input
              className="login-input"
              type="password"
              placeholder="Password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              onKeyDown={onFieldKey}
            />
          </div>
        ) : (
          <div className="login-fields" key="apikey">
            <input
              className="login-input"
              type="password"
              placeholder={API_KEY_PREFIX + 'x'.repeat(32)}
              autoFocus
              value={apiKey}
              onChange={(e) => setApiKey(e.target.value)}
              onKeyDown={onFieldKey}
            />
            <div className="login-hint">
              Generate your API key at {API_KEY_HINT_HOST}/dashboard/api-keys
            </div>
          </div>
        )}

        <button className="login-submit" type="button" disabled={signingIn} onClick={() => void submit()}>
          {signingIn ? 'Signing in...' : 'Sign in'}
        </button>

        <div className="login-divider">
          <span className="login-divider-line" />
          <span>or</span>
          <span className="login-divider-line" />
        </div>

        <button className="login-google" type="button" disabled={waiting} onClick={startBrowserSignIn}>
          <GoogleMark />
          {waiting ? 'Waiting...' : 'Sign in with Google'}
        </button>

        <div className="login-server-toggle" onClick={() => setShowServer((v) => !v)}>
          {showServer ? '\u25BE' : '\u25B8'} Server: {server}
        </div>
        {showServer && (
          <input
            className="login-input login-server"
            type="text"
            placeholder={DEFAULT_SERVER_ADDRESS}
            value={server}
            onChange={(e) => setServer(e.target.value)}
          />
        )}
      </div>
    </div>
  );
}
