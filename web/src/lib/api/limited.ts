// Calls that must get through although the server's rate limits refuse them for a while: the session
// refresh and the user check at start (a dozen tabs restored at once share one address's sign-in
// limit). A refusal with status 429 is tried again after the "retry-after" the server named, or after
// a growing pause when it named none; the caller is told of every wait so the screen can say that
// the app is waiting, not broken.
//
// Usage:
//   const answer = await retryWhenLimited(() => apiClient.auth.refresh(), {
//     onWait: (wait) => (notice = wait && `${wait.text} Trying again in ${wait.seconds} s…`),
//     stillWanted: () => run === generation
//   });
//
// Anything else the call throws ends it at once, and so does the last refusal once `attempts` are
// used up or the caller no longer wants the answer.

import { ApiError } from './fetch';

export interface LimitedWait {
  /** The server's text of the refusal. */
  text: string;
  /** Whole seconds until the next attempt. */
  seconds: number;
}

export interface RetryOptions {
  /** A wait begins (its text and length), or the call got through or gave up (null). */
  onWait?: (wait: LimitedWait | null) => void;
  /** Checked after each wait: false ends the call with the last refusal. */
  stillWanted?: () => boolean;
  attempts?: number;
  sleep?: (ms: number) => Promise<void>;
  /** A number in [0, 1) that spreads the tabs waiting for the same window. */
  random?: () => number;
}

export const LIMITED_ATTEMPTS = 8;
/** The pause before the first retry when the server named none; it doubles up to the longest. */
export const FIRST_PAUSE_SECONDS = 2;
export const LONGEST_PAUSE_SECONDS = 60;
/** At most this much is added to each pause, so that waiting tabs do not all come back at once. */
const SPREAD_MS = 1_000;

const realSleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export const isLimited = (error: unknown): error is ApiError => error instanceof ApiError && error.status === 429;

/** Seconds to wait before attempt `attempt + 1` after a refusal. */
export function pauseSeconds(error: ApiError, attempt: number): number {
  if (error.retryAfter !== null) return Math.min(error.retryAfter, LONGEST_PAUSE_SECONDS * 5);
  return Math.min(FIRST_PAUSE_SECONDS * 2 ** (attempt - 1), LONGEST_PAUSE_SECONDS);
}

export async function retryWhenLimited<T>(call: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const { onWait, stillWanted = () => true, attempts = LIMITED_ATTEMPTS, sleep = realSleep, random = Math.random } = options;
  try {
    for (let attempt = 1; ; attempt++) {
      try {
        return await call();
      } catch (error) {
        if (!isLimited(error) || attempt >= attempts) throw error;
        const seconds = pauseSeconds(error, attempt);
        onWait?.({ text: error.message, seconds: Math.max(1, Math.ceil(seconds)) });
        await sleep(seconds * 1000 + random() * SPREAD_MS);
        if (!stillWanted()) throw error;
      }
    }
  } finally {
    onWait?.(null);
  }
}
