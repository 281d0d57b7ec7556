const asText = (v: unknown): string => {
  if (v === undefined || v === null) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
};

const afterLastSlash = (v: unknown): string => {
  const s = asText(v);
  return s.slice(s.lastIndexOf('/') + 1);
};

/** First `n` characters (code points) of a text. */
const head = (s: string, n: number): string => Array.from(s).slice(0, n).join('');

/** The one-line summary of a tool call's arguments shown in the card header. */
export function argsPreview(tool: string, args: Record<string, unknown> | null | undefined): string {
  const a = args ?? {};
  switch (tool) {
    case 'read_file':
      return afterLastSlash(a.absolute_path);
    case 'write_file':
    case 'list_directory':
      return afterLastSlash(a.path);
    case 'grep_search':
    case 'glob':
      return asText(a.pattern);
    case 'run_shell_command':
      return head(asText(a.command), 40);
    default: {
      const values = Object.values(a);
      if (values.length > 0 && typeof values[0] === 'string') return head(values[0], 50);
      return head(JSON.stringify(a), 50);
    }
  }
}
