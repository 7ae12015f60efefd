import { hkdfSync } from 'node:crypto';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { describe, expect, it } from 'vitest';
import {
  DECRYPTION_FAILED,
  addConversationKeySource,
  base64ToBytes,
  bytesToBase64,
  channelKeyFor,
  decryptFile,
  deriveChannelKey,
  displayText,
  encodedContentBytes,
  encryptFile,
  encryptText,
  hkdfSha256,
  prepareOutgoing,
  stripJpegMetadata
} from './encryption';

const hex = (text: string) => Uint8Array.from(text.match(/../g)!.map((pair) => parseInt(pair, 16)));
const toHex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
const range = (from: number, to: number) => Uint8Array.from({ length: to - from + 1 }, (_, i) => from + i);
const utf8 = (text: string) => new TextEncoder().encode(text);

describe('HKDF-SHA256 against RFC 5869', () => {
  it.each([
    {
      name: 'test case 1',
      ikm: new Uint8Array(22).fill(0x0b),
      salt: range(0x00, 0x0c),
      info: range(0xf0, 0xf9),
      length: 42,
      okm: '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865'
    },
    {
      name: 'test case 2 (long inputs)',
      ikm: range(0x00, 0x4f),
      salt: range(0x60, 0xaf),
      info: range(0xb0, 0xff),
      length: 82,
      okm:
        'b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c' +
        '59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71' +
        'cc30c58179ec3e87c14c01d5c1f3434f1d87'
    },
    {
      name: 'test case 3 (no salt, no info)',
      ikm: new Uint8Array(22).fill(0x0b),
      salt: new Uint8Array(0),
      info: new Uint8Array(0),
      length: 42,
      okm: '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8'
    }
  ])('$name', ({ ikm, salt, info, length, okm }) => {
    expect(toHex(hkdfSha256(ikm, salt, info, length))).toBe(okm);
  });
});

describe('channel keys', () => {
  const conversationKey = bytesToBase64(range(1, 32));

  it('derive with salt "lumeq-v2" and info "channel:" + id, as an independent HKDF does', () => {
    const expected = hkdfSync('sha256', range(1, 32), utf8('lumeq-v2'), utf8('channel:dm-42'), 32);
    expect(toHex(deriveChannelKey(conversationKey, 'dm-42'))).toBe(toHex(new Uint8Array(expected)));
    expect(toHex(deriveChannelKey(conversationKey, 'dm-43'))).not.toBe(toHex(new Uint8Array(expected)));
  });

  it('come from the first source that knows the channel; none for keyless or unknown channels', () => {
    addConversationKeySource((id) => (id === 'server-channel' ? '' : undefined));
    addConversationKeySource((id) => (id === 'dm-1' ? conversationKey : null));
    expect(channelKeyFor('server-channel')).toBeNull();
    expect(channelKeyFor('elsewhere')).toBeNull();
    expect(toHex(channelKeyFor('dm-1')!)).toBe(toHex(deriveChannelKey(conversationKey, 'dm-1')));
  });
});

describe('XChaCha20-Poly1305', () => {
  it('is the construction of the published test vector (draft-irtf-cfrg-xchacha A.3.1)', () => {
    const plaintext = utf8(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it."
    );
    const sealed = xchacha20poly1305(
      range(0x80, 0x9f),
      range(0x40, 0x57),
      hex('50515253c0c1c2c3c4c5c6c7')
    ).encrypt(plaintext);
    expect(toHex(sealed)).toBe(
      'bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb' +
        '731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452' +
        '2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9' +
        '21f9664c97637da9768812f615c68b13b52e' +
        'c0875924c1c7987947deafd8780acf49'
    );
  });
});

describe('message text', () => {
  const key = deriveChannelKey(bytesToBase64(range(1, 32)), 'dm-1');
  const otherKey = deriveChannelKey(bytesToBase64(range(1, 32)), 'dm-2');
  const fixedNonce = () => range(0x40, 0x57);

  it('travels as Base64 of ciphertext and tag with a Base64 24-byte nonce, and opens again', () => {
    const text = 'héllo 👋 — naïve';
    const pair = encryptText(text, key, fixedNonce);
    expect(pair.nonce).toBe(bytesToBase64(range(0x40, 0x57)));
    expect(base64ToBytes(pair.content).length).toBe(utf8(text).length + 16);
    expect(displayText(pair.content, pair.nonce, key)).toBe(text);
    // Two clients holding the same conversation key read each other.
    const other = deriveChannelKey(bytesToBase64(range(1, 32)), 'dm-1');
    const fromB = encryptText('from B', other);
    expect(displayText(fromB.content, fromB.nonce, key)).toBe('from B');
  });

  it('uses a fresh nonce every time', () => {
    expect(encryptText('same', key).nonce).not.toBe(encryptText('same', key).nonce);
  });

  const sealed = encryptText('secret', key, fixedNonce);
  const tampered = base64ToBytes(sealed.content);
  tampered[0]! ^= 1;

  it.each([
    ['system messages as stored', 'plain', '', null, true, 'plain'],
    ['plain text without a key', 'hello', '', null, false, 'hello'],
    ['plain text in a conversation with a key', 'hello', '', key, false, '[unverified] hello'],
    ['sealed text with the right key', sealed.content, sealed.nonce, key, false, 'secret'],
    ['sealed text with the wrong key', sealed.content, sealed.nonce, otherKey, false, DECRYPTION_FAILED],
    ['a changed ciphertext', bytesToBase64(tampered), sealed.nonce, key, false, DECRYPTION_FAILED],
    ['a nonce that is not Base64', sealed.content, '*not base64*', key, false, DECRYPTION_FAILED],
    ['a nonce of the wrong length', sealed.content, bytesToBase64(range(1, 12)), key, false, DECRYPTION_FAILED],
    ['content that is not Base64', '%%%', sealed.nonce, key, false, DECRYPTION_FAILED],
    ['bytes that are not UTF-8', sealInvalidUtf8(key), sealed.nonce, key, false, DECRYPTION_FAILED],
    ['Base64 text with a nonce but no key', bytesToBase64(utf8('olá')), 'bm9uY2U=', null, false, 'olá'],
    ['non-Base64 text with a nonce but no key', 'just text', 'bm9uY2U=', null, false, 'just text']
  ])('shows %s', (_name, content, nonce, withKey, isSystem, shown) => {
    expect(displayText(content, nonce, withKey, isSystem)).toBe(shown);
  });

  function sealInvalidUtf8(withKey: Uint8Array): string {
    return bytesToBase64(xchacha20poly1305(withKey, fixedNonce()).encrypt(new Uint8Array([0xff, 0xfe, 0x80])));
  }

  it('goes out unchanged with an empty nonce where the channel has no key', () => {
    expect(prepareOutgoing('no-such-conversation', 'hi there')).toEqual({ content: 'hi there', nonce: '' });
  });

  it.each([
    ['', false, 0],
    ['abc', false, 3],
    ['é', false, 2],
    ['abc', true, 28],
    ['', true, 24]
  ])('encoded size of %j (sealed %s) is %i bytes', (text, isSealed, bytes) => {
    expect(encodedContentBytes(text, isSealed)).toBe(bytes);
    if (isSealed) expect(encryptText(text, key).content.length).toBe(bytes);
  });
});

describe('files', () => {
  const key = deriveChannelKey(bytesToBase64(range(1, 32)), 'dm-1');

  it('are the nonce followed by ciphertext and tag, and open with the same key only', () => {
    const bytes = range(0, 255);
    const sealed = encryptFile(bytes, key, () => range(0x40, 0x57));
    expect(toHex(sealed.subarray(0, 24))).toBe(toHex(range(0x40, 0x57)));
    expect(sealed.length).toBe(24 + bytes.length + 16);
    expect(toHex(decryptFile(sealed, key))).toBe(toHex(bytes));
    const otherKey = deriveChannelKey(bytesToBase64(range(1, 32)), 'dm-2');
    expect(() => decryptFile(sealed, otherKey)).toThrow();
    expect(() => decryptFile(sealed.subarray(0, 30), key)).toThrow();
  });
});

describe('stripJpegMetadata', () => {
  const segment = (marker: number, body: number[]) => [0xff, marker, (body.length + 2) >> 8, (body.length + 2) & 0xff, ...body];
  const app0 = segment(0xe0, [0x4a, 0x46, 0x49, 0x46, 0x00]);
  const exif = segment(0xe1, [0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 1, 2, 3]);
  const xmp = segment(0xe1, Array.from(utf8('http://ns.adobe.com/xap/1.0/\0<x/>')));
  const quant = segment(0xdb, [0, 1, 2, 3]);
  const scan = [0xff, 0xda, 0x00, 0x04, 0x01, 0x02, 0x11, 0x22, 0xff, 0x00, 0x33, 0xff, 0xd9];
  const bytes = (...parts: number[][]) => Uint8Array.from(parts.flat());

  it.each([
    ['drops EXIF and XMP and keeps the image data byte for byte', bytes([0xff, 0xd8], app0, exif, xmp, quant, scan), bytes([0xff, 0xd8], app0, quant, scan)],
    ['leaves a JPEG without metadata alone', bytes([0xff, 0xd8], app0, quant, scan), bytes([0xff, 0xd8], app0, quant, scan)],
    ['passes a PNG unchanged', bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])],
    ['passes fewer than 4 bytes unchanged', bytes([0xff, 0xd8, 0xff]), bytes([0xff, 0xd8, 0xff])],
    ['keeps markers without a length', bytes([0xff, 0xd8], [0xff, 0x01], exif, [0xff, 0xd9]), bytes([0xff, 0xd8], [0xff, 0x01], [0xff, 0xd9])],
    ['keeps everything from a damaged segment table on', bytes([0xff, 0xd8], exif, [0x12, 0x34], exif), bytes([0xff, 0xd8], [0x12, 0x34], exif)],
    ['keeps a truncated segment header', bytes([0xff, 0xd8], app0, [0xff, 0xe1, 0x00]), bytes([0xff, 0xd8], app0, [0xff, 0xe1, 0x00])]
  ])('%s', (_name, input, output) => {
    expect(toHex(stripJpegMetadata(input))).toBe(toHex(output));
  });
});
