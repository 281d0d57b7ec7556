import { loadWarmUp } from './editorHost';
import { isWorking, useAppStore } from '../store/appStore';

/** The page's idle periods: requestIdleCallback where there is one, else a pause. */
export type WhenIdle = (run: () => void) => void;

const whenIdle: WhenIdle = (run) => {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => run(), { timeout: 4000 });
  else setTimeout(run, 500);
};

/**
 * Loads the editor while the page has nothing else to do after start, so that neither the first
 * coloured code block nor the first file opened holds up a frame for the loading: the editor
 * component, then the grammars of common languages and the theme, then an editor made and
 * dropped out of sight. Each step waits for an idle period of its own, and none starts while
 * the agent works on a turn (it would hold up the answer streaming in): the next idle period
 * after the turn goes on with it. Resolves when all is done; a failure leaves the rest to be
 * loaded on first use.
 */
export async function preloadEditor(idle: WhenIdle = whenIdle): Promise<void> {
  const free = () =>
    new Promise<void>((resolve) => {
      const attempt = () =>
        idle(() => {
          if (!isWorking(useAppStore.getState().status)) resolve();
          else turnEnds().then(attempt);
        });
      attempt();
    });
  try {
    await free();
    const warmUp = await loadWarmUp();
    await free();
    await warmUp.colorizeSamples();
    await free();
    warmUp.openAndClose();
  } catch {
    // Loaded on first use instead.
  }
}

function turnEnds(): Promise<void> {
  return new Promise((resolve) => {
    const stop = useAppStore.subscribe((s) => {
      if (isWorking(s.status)) return;
      stop();
      resolve();
    });
  });
}
