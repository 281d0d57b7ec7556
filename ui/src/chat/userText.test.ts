import { describe, expect, it } from 'vitest';
import { MASKED_KEY, shownUserText } from './userText';

describe('shownUserText', () => {
  it.each([
    ['/agent spawn anthropic opus sk-ant-secret', `/agent spawn anthropic opus ${MASKED_KEY}`],
    ['/AGENT  Spawn openai 4o  sk-a b c ', `/AGENT  Spawn openai 4o  ${MASKED_KEY} `],
    ['/agent spawn local auto\tkey\nmore', `/agent spawn local auto\t${MASKED_KEY}`],
    // Nothing to hide: no key, another subcommand, or plain chat.
    ['/agent spawn norvale q7-pro', '/agent spawn norvale q7-pro'],
    ['/agent run spawn a b c', '/agent run spawn a b c'],
    ['please /agent spawn a b c', 'please /agent spawn a b c'],
  ])('%j is shown as %j', (typed, shown) => {
    expect(shownUserText(typed)).toBe(shown);
  });
});
