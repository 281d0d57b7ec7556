import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetAppStore } from '../store/appStore';

beforeEach(() => {
  localStorage.clear();
  resetAppStore();
});

afterEach(() => {
  cleanup();
});
