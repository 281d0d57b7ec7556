import type { MouseEvent } from 'react';
import type { FileEdit } from '../store/records';
import { isWorking, useAppStore } from '../store/appStore';
import { useChatTexts } from './chatTexts';
import { REVERT_SUGGESTION, suggestionDescription } from './suggestions';

/** Sends /revert; disabled while the agent works, since the turn may still be writing. */
function RevertButton({ onRevert }: { onRevert(): void }) {
  const working = useAppStore((s) => isWorking(s.status));
  const lang = useAppStore((s) => s.lang);
  const texts = useChatTexts();
  const click = (e: MouseEvent) => {
    e.stopPropagation(); // not a click on the card, which opens the diff
    onRevert();
  };
  return (
    <button
      className="file-edit-revert"
      type="button"
      title={suggestionDescription(REVERT_SUGGESTION, lang)}
      disabled={working}
      onClick={click}
    >
      {texts.revert}
    </button>
  );
}

/** `onRevert` is given to the cards of the last turn that wrote files only. */
export function FileEditCard({ edit, onRevert }: { edit: FileEdit; onRevert?: () => void }) {
  const viewDiff = useAppStore((s) => s.viewDiff);
  return (
    <div className="file-edit-card" role="button" onClick={() => viewDiff(edit)}>
      <span className="file-edit-icon">{edit.isNew ? '\u2728' : '\u270F\uFE0F'}</span>
      <span className="file-edit-path">{edit.path}</span>
      <span className="file-edit-stats">
        <span className="additions">+{edit.additions}</span> <span className="deletions">-{edit.deletions}</span>
      </span>
      <span className={`file-edit-badge ${edit.isNew ? 'new' : 'edited'}`}>{edit.isNew ? 'novo' : 'editado'}</span>
      {onRevert && <RevertButton onRevert={onRevert} />}
    </div>
  );
}
