import { memo, type DragEvent, type MouseEvent } from 'react';
import type { FileTreeNode } from '../store/records';
import { fileIcon } from './fileIcons';
import { formatSize } from './formatSize';

export interface TreeNodeProps {
  node: FileTreeNode;
  depth: number;
  expanded: boolean;
  inContext: boolean;
  onToggle(path: string, depth: number): void;
  onViewFile(path: string): void;
  onAddContext(paths: string[]): void;
}

/** One row of the file tree. Children are drawn by the panel, right below their directory. */
export const TreeNode = memo(function TreeNode({
  node,
  depth,
  expanded,
  inContext,
  onToggle,
  onViewFile,
  onAddContext,
}: TreeNodeProps) {
  const isDir = node.type === 'directory';
  const title = isDir
    ? node.path
    : `${node.path} (${formatSize(node.size)}) \u2014 arraste para adicionar ao contexto`;

  const onClick = () => (isDir ? onToggle(node.path, depth) : onViewFile(node.path));
  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    if (!isDir && !inContext) onAddContext([node.path]);
  };
  const onDragStart = (e: DragEvent) => {
    e.dataTransfer.setData('text/plain', node.path);
    e.dataTransfer.effectAllowed = 'copy';
  };

  return (
    <div
      className={`tree-node ${node.type}${inContext ? ' in-context' : ''}`}
      style={{ paddingLeft: depth * 16 + 8 }}
      title={title}
      draggable={!isDir}
      onDragStart={isDir ? undefined : onDragStart}
      onClick={onClick}
      onContextMenu={onContextMenu}
    >
      <span className="tree-icon">{isDir ? (expanded ? '\u25BE' : '\u25B8') : fileIcon(node.name)}</span>
      <span className="tree-name">{node.name}</span>
      {inContext && <span className="ctx-badge">ctx</span>}
    </div>
  );
});
