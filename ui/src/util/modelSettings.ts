import type { Lang } from '../store/language';

/** The account service's page where the model behind the chat is configured. */
export const MODEL_SETTINGS_PATH = '/dashboard/model';

/** The label of the menu item and of the chat's button that open that page. */
export const CONFIGURE_MODEL_LABEL: Record<Lang, string> = {
  pt: 'Configurar modelo\u2026',
  en: 'Configure model\u2026',
};

/**
 * The first http(s) address in `text` that ends in the model page's path, as the account
 * service names it in its errors; punctuation right after it is not part of it. Null when none.
 */
export function modelSettingsLink(text: string): string | null {
  for (const [found] of text.matchAll(/\bhttps?:\/\/[^\s"'<>]+/gi)) {
    const address = found.replace(/[.,;:!?)\]}]+$/, '');
    if (address.endsWith(MODEL_SETTINGS_PATH)) return address;
  }
  return null;
}
