// Message and attachment encryption.
//
// A conversation has a key when its record (a server or a direct conversation) carries a non-empty
// `encryption_key` (standard Base64). From it each channel gets its own key: HKDF-SHA256 over the
// decoded conversation key, salt "lumeq-v2", info "channel:" + channel id (a direct conversation's own
// id), 32 bytes. Text and files are sealed with XChaCha20-Poly1305 (24-byte random nonce, 16-byte tag,
// no associated data):
//   text on the wire   content = Base64(ciphertext ‖ tag) of the UTF-8 bytes, nonce = Base64(nonce)
//   plain on the wire  content = the text, nonce = ""
//   file               nonce ‖ ciphertext ‖ tag, uploaded with "encrypted" = "1"
// The chat server stores and relays content and nonce without looking inside.
//
// Usage:
//   const key = channelKeyFor(channelId);                 // null: the channel travels in plain text
//   const { content, nonce } = prepareOutgoing(channelId, text);
//   const shown = displayText(message.content, message.nonce, key, message.is_system);
//   const sealed = encryptFile(bytes, key);  const opened = decryptFile(sealed, key);
//
// Stores that hold conversation keys register a lookup with `addConversationKeySource`; the first
// that knows a channel answers.

import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';

export const DECRYPTION_FAILED = '[decryption failed]';
export const UNVERIFIED_PREFIX = '[unverified] ';

const NONCE_BYTES = 24;
const KEY_BYTES = 32;
const SALT = new TextEncoder().encode('lumeq-v2');

const encoder = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

// --- Base64 (standard alphabet, with padding) --------------------------------------------------------

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

/** Throws on text that is not Base64. */
export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// --- Keys --------------------------------------------------------------------------------------------

/** HKDF-SHA256 (RFC 5869). */
export function hkdfSha256(ikm: Uint8Array, salt: Uint8Array, info: Uint8Array, length: number): Uint8Array {
  return hkdf(sha256, ikm, salt, info, length);
}

/** The 32-byte key of one channel, from its conversation's Base64 key. Throws on a key that is not Base64. */
export function deriveChannelKey(conversationKey: string, channelId: string): Uint8Array {
  return hkdfSha256(base64ToBytes(conversationKey), SALT, encoder.encode(`channel:${channelId}`), KEY_BYTES);
}

/** Answers a channel's conversation key: a non-empty Base64 text, or null/undefined when it knows none. */
export type ConversationKeySource = (channelId: string) => string | null | undefined;

const keySources: ConversationKeySource[] = [];
const derivedKeys = new Map<string, Uint8Array>();

export function addConversationKeySource(source: ConversationKeySource): void {
  keySources.push(source);
}

/** The channel's key, or null when its conversation has none (server channels as a rule). */
export function channelKeyFor(channelId: string): Uint8Array | null {
  for (const source of keySources) {
    const conversationKey = source(channelId);
    if (!conversationKey) continue;
    const cacheKey = `${conversationKey}\u0000${channelId}`;
    let key = derivedKeys.get(cacheKey);
    if (!key) {
      try {
        key = deriveChannelKey(conversationKey, channelId);
      } catch {
        // A key that is not Base64 cannot open anything; the conversation shows as undecryptable.
        return null;
      }
      derivedKeys.set(cacheKey, key);
    }
    return key;
  }
  return null;
}

/** Forgets the derived keys (at sign-out, with the stores that held the conversation keys). */
export function forgetDerivedKeys(): void {
  derivedKeys.clear();
}

// --- Text --------------------------------------------------------------------------------------------

export interface WirePair {
  content: string;
  nonce: string;
}

export type RandomBytes = (length: number) => Uint8Array;

const cryptoRandom: RandomBytes = (length) => crypto.getRandomValues(new Uint8Array(length));

export function encryptText(text: string, key: Uint8Array, random: RandomBytes = cryptoRandom): WirePair {
  const nonce = random(NONCE_BYTES);
  const sealed = xchacha20poly1305(key, nonce).encrypt(encoder.encode(text));
  return { content: bytesToBase64(sealed), nonce: bytesToBase64(nonce) };
}

/** What goes on the wire for a text in this channel: sealed when it has a key, else the text itself. */
export function prepareOutgoing(channelId: string, text: string): WirePair {
  const key = channelKeyFor(channelId);
  return key ? encryptText(text, key) : { content: text, nonce: '' };
}

/** The text to show for a stored content and nonce. */
export function displayText(content: string, nonce: string, key: Uint8Array | null, isSystem = false): string {
  if (isSystem) return content;
  if (nonce === '') return key ? UNVERIFIED_PREFIX + content : content;
  if (key) {
    try {
      const opened = xchacha20poly1305(key, base64ToBytes(nonce)).decrypt(base64ToBytes(content));
      return strictUtf8.decode(opened);
    } catch {
      return DECRYPTION_FAILED;
    }
  }
  // Sealed text without a key to open it: older clients sent Base64 of the plain bytes this way.
  try {
    return strictUtf8.decode(base64ToBytes(content));
  } catch {
    return content;
  }
}

/**
 * The encoded size of a text as it would travel in this channel, in UTF-8 bytes of `content`: the
 * chat server refuses a content above its limit, so the composer checks this before sending.
 */
export function encodedContentBytes(text: string, sealed: boolean): number {
  const plainBytes = encoder.encode(text).length;
  if (!sealed) return plainBytes;
  const sealedBytes = plainBytes + 16;
  return 4 * Math.ceil(sealedBytes / 3);
}

// --- Files -------------------------------------------------------------------------------------------

export function encryptFile(bytes: Uint8Array, key: Uint8Array, random: RandomBytes = cryptoRandom): Uint8Array {
  const nonce = random(NONCE_BYTES);
  const sealed = xchacha20poly1305(key, nonce).encrypt(bytes);
  const out = new Uint8Array(NONCE_BYTES + sealed.length);
  out.set(nonce, 0);
  out.set(sealed, NONCE_BYTES);
  return out;
}

/** Opens nonce ‖ ciphertext ‖ tag; throws when the bytes were not sealed with this key. */
export function decryptFile(bytes: Uint8Array, key: Uint8Array): Uint8Array {
  if (bytes.length < NONCE_BYTES + 16) throw new Error('Encrypted file is too short');
  return xchacha20poly1305(key, bytes.subarray(0, NONCE_BYTES)).decrypt(bytes.subarray(NONCE_BYTES));
}

// --- Picture metadata --------------------------------------------------------------------------------

/**
 * A JPEG without its APP1 segments (where EXIF and XMP live); everything else byte for byte. Bytes
 * that are not a JPEG come back unchanged, and a damaged segment table keeps everything from the
 * damaged point on.
 */
export function stripJpegMetadata(bytes: Uint8Array): Uint8Array {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return bytes;
  const kept: Uint8Array[] = [bytes.subarray(0, 2)];
  let p = 2;
  while (p + 1 < bytes.length) {
    if (bytes[p] !== 0xff) break;
    const marker = bytes[p + 1]!;
    if (marker === 0xda) break;
    if (marker === 0x00 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd9)) {
      kept.push(bytes.subarray(p, p + 2));
      p += 2;
      continue;
    }
    if (p + 3 >= bytes.length) break;
    const length = 2 + ((bytes[p + 2]! << 8) | bytes[p + 3]!);
    if (marker !== 0xe1) kept.push(bytes.subarray(p, p + length));
    p += length;
  }
  if (p < bytes.length) kept.push(bytes.subarray(p));
  const total = kept.reduce((sum, piece) => sum + piece.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const piece of kept) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}
