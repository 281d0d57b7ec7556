import { useAppStore } from '../store/appStore';
import type { AgentStatus } from '../store/records';

export const STATUS_LABELS: Record<AgentStatus, string> = {
  idle: 'Pronto',
  thinking: 'Pensando...',
  executing: 'Executando tool...',
  error: 'Erro',
};

export function ChatHeader() {
  const status = useAppStore((s) => s.status);
  const user = useAppStore((s) => s.user);
  const name = user && user.name != null ? String(user.name) : '';
  return (
    <div className="chat-header">
      <span className="chat-title">Tavio Code</span>
      <span className="chat-status">
        <span className={`status-dot ${status}`} />
        <span className="status-label">{STATUS_LABELS[status]}</span>
      </span>
      {user && name !== '' && <span className="chat-user">{name}</span>}
    </div>
  );
}
