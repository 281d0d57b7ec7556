import { useAppStore } from '../store/appStore';
import { AppLayout } from './AppLayout';
import { LoginScreen } from '../login/LoginScreen';

export function AppRoot() {
  const isLoggedIn = useAppStore((s) => s.isLoggedIn);
  const login = useAppStore((s) => s.login);
  return isLoggedIn ? <AppLayout /> : <LoginScreen onLogin={login} />;
}
