import { describe, expect, it } from 'vitest';
import { expiryText, firstUsableInvite } from './invites';

const NOW = Date.UTC(2025, 0, 1, 12);
const invite = (code: string, uses: number, max_uses: number | null, expires_at: string | null) => ({ code, uses, max_uses, expires_at });

describe('firstUsableInvite', () => {
  it('skips used-up and expired invites', () => {
    const invites = [
      invite('used', 5, 5, null),
      invite('expired', 0, null, new Date(NOW).toISOString()),
      invite('valid', 1, 5, new Date(NOW + 1000).toISOString()),
      invite('later', 0, null, null)
    ];
    expect(firstUsableInvite(invites, NOW)?.code).toBe('valid');
    expect(firstUsableInvite(invites.slice(0, 2), NOW)).toBeNull();
  });
});

describe('expiryText', () => {
  it.each([
    [null, 'This invite never expires'],
    [86_400, 'This invite expires in 24 hours'],
    [3_600, 'This invite expires in 1 hour'],
    [7 * 86_400, 'This invite expires in 7 days'],
    [90, 'This invite expires in 2 minutes'],
    [5, 'This invite expires in 1 minute']
  ])('%s seconds left: %s', (seconds, text) => {
    expect(expiryText(seconds === null ? null : new Date(NOW + seconds * 1000).toISOString(), NOW)).toBe(text);
  });
});
