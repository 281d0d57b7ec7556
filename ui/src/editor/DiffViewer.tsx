import { useAppStore } from '../store/appStore';

/** The class of one unified-diff line: added, removed, hunk header, or none. */
export function diffLineClass(line: string): 'added' | 'removed' | 'hunk' | '' {
  if (line.startsWith('+') && !line.startsWith('+++')) return 'added';
  if (line.startsWith('-') && !line.startsWith('---')) return 'removed';
  if (line.startsWith('@@')) return 'hunk';
  return '';
}

export function DiffViewer() {
  const edit = useAppStore((s) => s.viewingDiff);
  const closeRightPanel = useAppStore((s) => s.closeRightPanel);
  if (!edit) return null;
  return (
    <div className="diff-viewer">
      <div className="diff-header">
        <span className="diff-path" title={edit.path}>
          {edit.isNew ? '(novo) ' : ''}
          {edit.path}
        </span>
        <span className="diff-stats">
          <span className="additions">+{edit.additions}</span> <span className="deletions">-{edit.deletions}</span>
        </span>
        <button className="diff-close" type="button" title="Fechar" onClick={closeRightPanel}>
          x
        </button>
      </div>
      <div className="diff-body">
        {edit.diff.split('\n').map((line, i) => {
          const cls = diffLineClass(line);
          return (
            <div key={i} className={cls ? `diff-line ${cls}` : 'diff-line'}>
              {line === '' ? ' ' : line}
            </div>
          );
        })}
      </div>
      <div className="diff-footer">Aplicado automaticamente</div>
    </div>
  );
}
