import { describe, expect, it } from 'vitest';
import { fetchAttachment } from './attachments';
import { bytesToBase64, deriveChannelKey, encryptFile } from './encryption';

const key = deriveChannelKey(bytesToBase64(new Uint8Array(32).fill(3)), 'dm1');
const picture = new Uint8Array([1, 2, 3, 4]);

function deps(status: number, body: Uint8Array, known: boolean) {
  const asked: string[] = [];
  return {
    asked,
    deps: {
      fetch: async (url: string) => {
        asked.push(url);
        return new Response(body as BodyInit, { status });
      },
      keyFor: () => (known ? key : null)
    }
  };
}

describe('fetchAttachment', () => {
  it('opens a sealed file with the channel key', async () => {
    const { deps: d, asked } = deps(200, encryptFile(picture, key), true);
    expect(await fetchAttachment({ id: 'a1', encrypted: true }, 'dm1', d)).toEqual(picture);
    expect(asked[0]).toMatch(/\/api\/v1\/attachments\/a1$/);
  });

  it.each([
    ['a refused download', 404, picture, false, true, 'HTTP 404'],
    ['a sealed file in a conversation whose key is unknown', 200, encryptFile(picture, key), true, false, 'No channel key for encrypted attachment']
  ])('fails on %s', async (_name, status, body, encrypted, known, message) => {
    const { deps: d } = deps(status, body, known);
    await expect(fetchAttachment({ id: 'a1', encrypted }, 'dm1', d)).rejects.toThrow(message);
  });

  it('passes a plain file through', async () => {
    const { deps: d } = deps(200, picture, false);
    expect(await fetchAttachment({ id: 'a1', encrypted: false }, 'c1', d)).toEqual(picture);
  });
});
