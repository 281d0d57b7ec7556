import type { FileTreeNode } from '../store/records';

/**
 * Which directories are expanded, by path. Top-level directories start expanded, deeper
 * ones collapsed; a choice the user made stays with the path across new trees.
 */
export class ExpandedState {
  private readonly chosen = new Map<string, boolean>();
  private readonly listeners = new Set<() => void>();
  private version = 0;

  isExpanded(path: string, depth: number): boolean {
    return this.chosen.get(path) ?? depth === 0;
  }

  toggle(path: string, depth: number): void {
    this.chosen.set(path, !this.isExpanded(path, depth));
    this.version++;
    for (const l of this.listeners) l();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = (): number => this.version;
}

export interface TreeRow {
  node: FileTreeNode;
  depth: number;
  expanded: boolean;
}

/** The rows to draw, top to bottom: every node whose ancestors are all expanded. */
export function visibleRows(tree: FileTreeNode[], expanded: ExpandedState): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (nodes: FileTreeNode[], depth: number) => {
    for (const node of nodes) {
      if (!node || typeof node !== 'object') continue;
      const isDir = node.type === 'directory';
      const open = isDir && expanded.isExpanded(node.path, depth);
      rows.push({ node, depth, expanded: open });
      if (open && Array.isArray(node.children)) walk(node.children, depth + 1);
    }
  };
  walk(tree, 0);
  return rows;
}
