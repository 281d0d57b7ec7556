import type { Lang } from '../store/language';
import type { SandboxMode } from '../store/records';

export interface SandboxTexts {
  /** The header's label of each mode. */
  label: Record<SandboxMode, string>;
  /** What each mode lets the model's commands do, under its choice. */
  about: Record<SandboxMode, string>;
  /** Title of the header's button. */
  title: string;
}

/** The sandbox control's texts, in the menu bar's language. */
export const SANDBOX_TEXTS: Record<Lang, SandboxTexts> = {
  pt: {
    label: { project: 'Sandbox: projeto', offline: 'Sandbox: offline', off: 'Sandbox: desligado' },
    about: {
      project: 'Comandos do modelo escrevem so no projeto, na pasta temporaria e nos caches',
      offline: 'Como projeto, e sem rede',
      off: 'Comandos do modelo rodam com todos os seus direitos',
    },
    title: 'Onde os comandos do modelo podem escrever',
  },
  en: {
    label: { project: 'Sandbox: project', offline: 'Sandbox: offline', off: 'Sandbox: off' },
    about: {
      project: "The model's commands write only in the project, the temporary folder and the caches",
      offline: 'As project, and no network',
      off: "The model's commands run with all of your rights",
    },
    title: "Where the model's commands may write",
  },
};

/** The command that sets `mode`, as the user would type it. */
export const sandboxCommand = (mode: SandboxMode): string => `/sandbox ${mode}`;
