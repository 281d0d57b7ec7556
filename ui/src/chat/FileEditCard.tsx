import type { FileEdit } from '../store/records';
import { useAppStore } from '../store/appStore';

export function FileEditCard({ edit }: { edit: FileEdit }) {
  const viewDiff = useAppStore((s) => s.viewDiff);
  return (
    <div className="file-edit-card" role="button" onClick={() => viewDiff(edit)}>
      <span className="file-edit-icon">{edit.isNew ? '\u2728' : '\u270F\uFE0F'}</span>
      <span className="file-edit-path">{edit.path}</span>
      <span className="file-edit-stats">
        <span className="additions">+{edit.additions}</span> <span className="deletions">-{edit.deletions}</span>
      </span>
      <span className={`file-edit-badge ${edit.isNew ? 'new' : 'edited'}`}>{edit.isNew ? 'novo' : 'editado'}</span>
    </div>
  );
}
