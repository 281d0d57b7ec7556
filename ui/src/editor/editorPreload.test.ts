import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useAppStore } from '../store/appStore';
import { preloadEditor } from './editorPreload';

const steps = vi.hoisted(() => [] as string[]);
vi.mock('./editorHost', () => ({
  loadWarmUp: async () => {
    steps.push('load');
    return {
      colorizeSamples: async () => void steps.push('colours'),
      openAndClose: () => void steps.push('editor'),
    };
  },
}));

/** Idle periods the test hands out one at a time. */
function idlePeriods() {
  const waiting: (() => void)[] = [];
  return {
    idle: (run: () => void) => void waiting.push(run),
    /** Runs the next idle callback, then lets the promises it settles run. */
    async next() {
      waiting.shift()?.();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    },
    get pending() {
      return waiting.length;
    },
  };
}

beforeEach(() => {
  steps.length = 0;
});

describe('preloadEditor', () => {
  it('takes one step per idle period: the editor, the grammars, an editor made and dropped', async () => {
    const periods = idlePeriods();
    const done = preloadEditor(periods.idle);
    expect(steps).toEqual([]);
    const seen: string[][] = [];
    for (let i = 0; i < 3; i++) {
      await periods.next();
      seen.push([...steps]);
    }
    await done;
    expect(seen).toEqual([['load'], ['load', 'colours'], ['load', 'colours', 'editor']]);
    expect(periods.pending).toBe(0);
  });

  it('starts nothing while the agent works on a turn, and goes on once it is over', async () => {
    const periods = idlePeriods();
    useAppStore.getState().setStatus('thinking');
    const done = preloadEditor(periods.idle);
    await periods.next();
    expect(steps).toEqual([]);
    expect(periods.pending).toBe(0); // it waits for the turn, not for idle periods
    useAppStore.getState().setStatus('executing');
    expect(periods.pending).toBe(0);
    useAppStore.getState().setStatus('idle');
    await Promise.resolve();
    await periods.next();
    expect(steps).toEqual(['load']);
    // A turn that starts between two steps holds the next one back too.
    useAppStore.getState().setStatus('thinking');
    await periods.next();
    expect(steps).toEqual(['load']);
    useAppStore.getState().setStatus('idle');
    await Promise.resolve();
    await periods.next();
    await periods.next();
    await done;
    expect(steps).toEqual(['load', 'colours', 'editor']);
  });
});
