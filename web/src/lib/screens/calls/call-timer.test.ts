import { expect, it } from 'vitest';
import { callDuration } from './call-timer';

it('shows minutes and two-digit seconds', () => {
  expect([0, 59_999, 60_000, 754_000, -5].map(callDuration)).toEqual(['0:00', '0:59', '1:00', '12:34', '0:00']);
});
