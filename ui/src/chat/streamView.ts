import { useSyncExternalStore } from 'react';
import { streamingLog, useAppStore, type StreamingLog } from '../store/appStore';

/**
 * The streamed text as last drawn: the first `count` pieces of `log`, `length` characters
 * in all. A snapshot never changes; the log only grows past it.
 */
export interface StreamSnapshot {
  readonly log: StreamingLog | null;
  readonly count: number;
  readonly length: number;
}
export const NO_STREAM: StreamSnapshot = { log: null, count: 0, length: 0 };

/**
 * A frame-paced view of the store's stream buffer. Deltas can arrive thousands of times a
 * second; the last assistant bubble redraws at most once per animation frame from this view,
 * with at most FRAME_CHARS characters more each time: a burst (text that arrived while frames
 * were held up, or faster than it can be laid out) is drawn over the next frames instead of in
 * one long one. When the buffer is emptied (a flush moved the text into the message, or a new
 * message cleared it) the view follows at once, so the text is never drawn twice.
 */
export const FRAME_CHARS = 32768;
let shown: StreamSnapshot = NO_STREAM;
let frame: number | null = null;
const listeners = new Set<() => void>();

const raf: (cb: () => void) => number =
  typeof requestAnimationFrame === 'function'
    ? (cb) => requestAnimationFrame(cb)
    : (cb) => setTimeout(cb, 16) as unknown as number;
const cancelRaf: (id: number) => void =
  typeof cancelAnimationFrame === 'function' ? (id) => cancelAnimationFrame(id) : (id) => clearTimeout(id);

/** The buffer as it is now; with `paced`, only up to FRAME_CHARS characters past what is shown. */
function current(paced: boolean): StreamSnapshot {
  const log = streamingLog();
  if (log.length === 0) return NO_STREAM;
  const same = log === shown.log;
  if (same && log.pieces.length === shown.count) return shown;
  if (!paced) return { log, count: log.pieces.length, length: log.length };
  let count = same ? shown.count : 0;
  let length = same ? shown.length : 0;
  const until = length + FRAME_CHARS;
  while (count < log.pieces.length && length < until) length += log.pieces[count++].length;
  return { log, count, length };
}

/** Whether some of the buffer is not drawn yet. */
const behind = () => shown.log !== null && shown.count < shown.log.pieces.length;

function publish(next: StreamSnapshot) {
  if (next === shown) return;
  shown = next;
  for (const l of listeners) l();
}

function onFrame() {
  frame = null;
  publish(current(true));
  if (behind() && listeners.size > 0) frame = raf(onFrame);
}

useAppStore.subscribe((state, prev) => {
  if (state.streamingContent === prev.streamingContent) return;
  if (state.streamingContent === '' || listeners.size === 0) {
    if (frame !== null) cancelRaf(frame);
    frame = null;
    publish(current(false));
    return;
  }
  if (frame === null) frame = raf(onFrame);
});

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  // A subscriber may arrive after text was buffered without anyone watching.
  publish(current(false));
  return () => listeners.delete(listener);
}
const snapshot = () => shown;
const noSubscribe = () => () => {};
const none = () => NO_STREAM;

/** The buffered answer text as last drawn; NO_STREAM when `active` is false. */
export function useStreamedText(active: boolean): StreamSnapshot {
  return useSyncExternalStore(active ? subscribe : noSubscribe, active ? snapshot : none);
}

/*
 * The same for the reasoning streaming into the last assistant message: its buffer is drawn at
 * most once per animation frame. It is plain text, drawn whole, so no pacing by size is needed.
 */
let shownReasoning = '';
let reasoningFrame: number | null = null;
const reasoningListeners = new Set<() => void>();

function publishReasoning(next: string) {
  if (next === shownReasoning) return;
  shownReasoning = next;
  for (const l of reasoningListeners) l();
}

useAppStore.subscribe((state, prev) => {
  if (state.streamingReasoning === prev.streamingReasoning) return;
  if (state.streamingReasoning === '' || reasoningListeners.size === 0) {
    if (reasoningFrame !== null) cancelRaf(reasoningFrame);
    reasoningFrame = null;
    publishReasoning(state.streamingReasoning);
    return;
  }
  reasoningFrame ??= raf(() => {
    reasoningFrame = null;
    publishReasoning(useAppStore.getState().streamingReasoning);
  });
});

function subscribeReasoning(listener: () => void): () => void {
  reasoningListeners.add(listener);
  publishReasoning(useAppStore.getState().streamingReasoning);
  return () => reasoningListeners.delete(listener);
}
const reasoningSnapshot = () => shownReasoning;
const hasReasoningSnapshot = () => shownReasoning !== '';
const noText = () => '';
const no = () => false;

/** The buffered reasoning as last drawn; "" when `active` is false. */
export function useStreamedReasoning(active: boolean): string {
  return useSyncExternalStore(active ? subscribeReasoning : noSubscribe, active ? reasoningSnapshot : noText);
}

/**
 * Whether reasoning is buffered, as last drawn; false when `active` is false. A component that
 * only needs this is not redrawn as the reasoning grows.
 */
export function useReasoningStreaming(active: boolean): boolean {
  return useSyncExternalStore(active ? subscribeReasoning : noSubscribe, active ? hasReasoningSnapshot : no);
}
