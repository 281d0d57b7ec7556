import { useCallback, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useAppStore } from '../store/appStore';
import { ExpandedState, visibleRows } from './expandedState';
import { TreeNode } from './TreeNode';
import { lastSegment } from '../util/paths';

export interface FileTreePanelProps {
  onViewFile(path: string): void;
  onAddContext(paths: string[]): void;
  onRefresh(): void;
}

/** Height of one tree row in px (matches `.tree-node` in the style sheet). */
export const TREE_ROW_HEIGHT = 24;
/** Rows drawn above and below the visible ones, so fast scrolling shows no gaps. */
const OVERSCAN = 20;
/** Viewport height assumed before the panel has been measured. */
const UNMEASURED_HEIGHT = 1200;

export function FileTreePanel({ onViewFile, onAddContext, onRefresh }: FileTreePanelProps) {
  const projectPath = useAppStore((s) => s.projectPath);
  const fileTree = useAppStore((s) => s.fileTree);
  const contextFiles = useAppStore((s) => s.contextFiles);
  const [expanded] = useState(() => new ExpandedState());
  const version = useSyncExternalStore(expanded.subscribe, expanded.getVersion);
  const inContext = useMemo(() => new Set(contextFiles), [contextFiles]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const rows = useMemo(() => visibleRows(fileTree, expanded), [fileTree, expanded, version]);
  const onToggle = useCallback((path: string, depth: number) => expanded.toggle(path, depth), [expanded]);

  // Only the rows in view (plus a margin) are drawn, so a tree of any size stays quick.
  const scrollRef = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    const measure = () => setViewport(el.clientHeight);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const height = viewport > 0 ? viewport : UNMEASURED_HEIGHT;
  const first = Math.max(0, Math.floor(scrollTop / TREE_ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(rows.length, Math.ceil((scrollTop + height) / TREE_ROW_HEIGHT) + OVERSCAN);

  return (
    <div className="file-tree-panel">
      <div className="file-tree-header">
        <span className="file-tree-title">Arquivos</span>
        <span className="file-tree-project" title={projectPath}>
          {projectPath ? lastSegment(projectPath) : ''}
        </span>
        <button className="file-tree-refresh" type="button" title="Atualizar arvore de arquivos" onClick={onRefresh}>
          {'\u21BB'}
        </button>
      </div>
      <div className="file-tree-scroll" ref={scrollRef} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
        {fileTree.length === 0 ? (
          <div className="file-tree-empty">{projectPath ? 'Carregando...' : 'Abra uma pasta para comecar'}</div>
        ) : (
          <div className="file-tree-rows" style={{ height: rows.length * TREE_ROW_HEIGHT }}>
            <div style={{ transform: `translateY(${first * TREE_ROW_HEIGHT}px)` }}>
              {rows.slice(first, last).map((r) => (
                <TreeNode
                  key={r.node.path}
                  node={r.node}
                  depth={r.depth}
                  expanded={r.expanded}
                  inContext={inContext.has(r.node.path)}
                  onToggle={onToggle}
                  onViewFile={onViewFile}
                  onAddContext={onAddContext}
                />
              ))}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
