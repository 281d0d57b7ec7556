export const TOOL_ICONS: Record<string, string> = {
  list_directory: '\u{1F4C2}',
  read_file: '\u{1F4C4}',
  grep_search: '\u{1F50D}',
  glob: '\u{1F310}',
  run_shell_command: '\u{1F4BB}',
  write_file: '\u270F\uFE0F',
};

export const DEFAULT_TOOL_ICON = '\u2699\uFE0F';

export function toolIcon(tool: string): string {
  return Object.prototype.hasOwnProperty.call(TOOL_ICONS, tool) ? TOOL_ICONS[tool] : DEFAULT_TOOL_ICON;
}
