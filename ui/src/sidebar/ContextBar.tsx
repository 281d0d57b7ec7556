import { useAppStore } from '../store/appStore';
import { lastSegment } from '../util/paths';

export interface ContextBarProps {
  onAddContext(paths: string[]): void;
  onRemoveContext(paths: string[]): void;
}

export function ContextBar({ onAddContext, onRemoveContext }: ContextBarProps) {
  const contextFiles = useAppStore((s) => s.contextFiles);
  const empty = contextFiles.length === 0;
  return (
    <div
      className={`context-bar${empty ? ' empty' : ''}`}
      onDragOver={(e) => {
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
      }}
      onDrop={(e) => {
        e.preventDefault();
        const path = e.dataTransfer.getData('text/plain');
        if (path) onAddContext([path]);
      }}
    >
      {empty ? (
        <span className="context-hint">Arraste arquivos aqui para adicionar ao contexto do agente</span>
      ) : (
        <>
          <span className="context-label">Contexto:</span>
          {contextFiles.map((path) => (
            <span className="context-chip" key={path}>
              <span className="context-chip-name">{lastSegment(path)}</span>
              <button
                className="context-chip-remove"
                type="button"
                title={`Remover ${path}`}
                onClick={() => onRemoveContext([path])}
              >
                x
              </button>
            </span>
          ))}
        </>
      )}
    </div>
  );
}
