import { describe, expect, it } from 'vitest';
import { apiOriginFrom, wsUrlFor } from './config';

describe('the chat-server origin', () => {
  it.each([
    ['a built-in origin wins', 'https://chat.example/', { protocol: 'http:', origin: 'http://localhost:5173' }, 'https://chat.example'],
    ['a page over HTTP uses its own origin', undefined, { protocol: 'http:', origin: 'http://localhost:5173' }, 'http://localhost:5173'],
    ['a page over HTTPS too', '  ', { protocol: 'https:', origin: 'https://tovik.example' }, 'https://tovik.example'],
    ["the desktop host's own pages use the local server", undefined, { protocol: 'tovik:', origin: 'null' }, 'http://127.0.0.1:3001'],
    ['no page at all', undefined, undefined, 'http://127.0.0.1:3001']
  ])('%s', (_name, configured, page, expected) => {
    expect(apiOriginFrom(configured, page)).toBe(expected);
  });

  it('the gateway follows the scheme', () => {
    expect(wsUrlFor('https://tovik.example')).toBe('wss://tovik.example/api/v1/ws');
    expect(wsUrlFor('http://localhost:5173')).toBe('ws://localhost:5173/api/v1/ws');
  });
});
