import { useSyncExternalStore } from 'react';
import { useAppStore } from '../store/appStore';

/**
 * A frame-paced mirror of the store's `streamingContent`. Deltas can arrive thousands of
 * times a second; the last assistant bubble redraws at most once per animation frame from
 * this mirror. When the buffer is emptied (a flush moved the text into the message, or a
 * new message cleared it) the mirror follows at once, so the text is never drawn twice.
 */
let shown = useAppStore.getState().streamingContent;
let frame: number | null = null;
const listeners = new Set<() => void>();

const raf: (cb: () => void) => number =
  typeof requestAnimationFrame === 'function'
    ? (cb) => requestAnimationFrame(cb)
    : (cb) => setTimeout(cb, 16) as unknown as number;
const cancelRaf: (id: number) => void =
  typeof cancelAnimationFrame === 'function' ? (id) => cancelAnimationFrame(id) : (id) => clearTimeout(id);

function publish(value: string) {
  if (value === shown) return;
  shown = value;
  for (const l of listeners) l();
}

function onFrame() {
  frame = null;
  publish(useAppStore.getState().streamingContent);
}

useAppStore.subscribe((state, prev) => {
  if (state.streamingContent === prev.streamingContent) return;
  if (state.streamingContent === '' || listeners.size === 0) {
    if (frame !== null) cancelRaf(frame);
    frame = null;
    publish(state.streamingContent);
    return;
  }
  if (frame === null) frame = raf(onFrame);
});

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  // A subscriber may arrive after text was buffered without anyone watching.
  publish(useAppStore.getState().streamingContent);
  return () => listeners.delete(listener);
}
const snapshot = () => shown;
const noSubscribe = () => () => {};
const empty = () => '';

/** The buffered answer text as last drawn; '' when `active` is false. */
export function useStreamingText(active: boolean): string {
  return useSyncExternalStore(active ? subscribe : noSubscribe, active ? snapshot : empty);
}
