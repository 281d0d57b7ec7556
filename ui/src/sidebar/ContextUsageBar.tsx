import { useAppStore } from '../store/appStore';

/** The meter's colour, chosen from the unrounded percentage. */
export function usageColor(percentage: number): string {
  if (percentage >= 90) return '#ff4444';
  if (percentage >= 70) return '#f0ad4e';
  return 'var(--bright-cyan)';
}

export function ContextUsageBar() {
  const percentage = useAppStore((s) => s.contextPercentage);
  const warning = useAppStore((s) => s.contextWarning);
  if (!(percentage > 0)) return null;
  const color = usageColor(percentage);
  return (
    <div className="context-usage">
      <div className="context-usage-track">
        <div className="context-usage-fill" style={{ width: `${Math.min(percentage, 100)}%`, background: color }} />
      </div>
      <span className="context-usage-label" style={{ color }}>
        {Math.round(percentage)}%
      </span>
      {warning ? (
        <span className="context-usage-warning" title={warning}>
          {warning}
        </span>
      ) : null}
    </div>
  );
}
