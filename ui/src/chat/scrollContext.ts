import { createContext } from 'react';

/** Scrolls the message list to its very bottom. */
export const ScrollToBottom = createContext<() => void>(() => {});
