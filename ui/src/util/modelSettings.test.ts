import { expect, test } from 'vitest';
import { modelSettingsLink } from './modelSettings';

test.each([
  ['an address at the end of a sentence', 'Sem modelo: configure em http://127.0.0.1:8082/dashboard/model.', 'http://127.0.0.1:8082/dashboard/model'],
  ['https under a path, in brackets', 'no upstream (see https://contas.example/tavio/dashboard/model)', 'https://contas.example/tavio/dashboard/model'],
  ['the first of two', 'http://a:1/dashboard/model ou http://b:2/dashboard/model', 'http://a:1/dashboard/model'],
  ['a longer path', 'http://h:8082/dashboard/models', null],
  ['a page below it', 'http://h:8082/dashboard/model/x', null],
  ['another scheme', 'ftp://h/dashboard/model', null],
  ['the path alone', 'abra /dashboard/model no servidor', null],
  ['no address', 'Proxy error: 500', null],
])('%s', (_name, text, expected) => {
  expect(modelSettingsLink(text)).toBe(expected);
});
