/** The chat's only markup: fenced code blocks and inline code spans. */

export type InlinePart = { kind: 'text' | 'code'; text: string };
export type Segment = { kind: 'prose'; parts: InlinePart[] } | { kind: 'block'; code: string };

const FENCE = /```([\s\S]*?)```/g;
const INLINE = /`([^`]+)`/g;

/** Cuts prose into plain text and inline code spans (without their backticks). */
export function splitInline(prose: string): InlinePart[] {
  const parts: InlinePart[] = [];
  let last = 0;
  for (const m of prose.matchAll(INLINE)) {
    const at = m.index!;
    if (at > last) parts.push({ kind: 'text', text: prose.slice(last, at) });
    parts.push({ kind: 'code', text: m[1] });
    last = at + m[0].length;
  }
  if (last < prose.length) parts.push({ kind: 'text', text: prose.slice(last) });
  return parts;
}

/** The inside of a fenced block without its language tag line (if the first line is not blank). */
export function blockCode(inside: string): string {
  const lines = inside.split('\n');
  if (lines[0].trim() !== '') lines.shift();
  return lines.join('\n');
}

/**
 * Splits a message text into prose and fenced blocks. A fence runs from three backticks
 * to the next three backticks; an opening fence without its closing one stays prose.
 */
export function formatText(text: string): Segment[] {
  const segments: Segment[] = [];
  let last = 0;
  for (const m of text.matchAll(FENCE)) {
    const at = m.index!;
    if (at > last) segments.push({ kind: 'prose', parts: splitInline(text.slice(last, at)) });
    segments.push({ kind: 'block', code: blockCode(m[1]) });
    last = at + m[0].length;
  }
  if (last < text.length) segments.push({ kind: 'prose', parts: splitInline(text.slice(last)) });
  return segments;
}
