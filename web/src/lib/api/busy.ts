// Calls that the server answers by fetching an outside host (link previews, proxied images). The
// server runs only a few of them at once for each user and refuses the rest as busy (503 with
// "retry-after"), so a `BusyQueue` runs a few at a time, below that cap, and tries a busy refusal
// again after the time the server named.
//
// Usage:
//   const previews = new BusyQueue(3);
//   const preview = await previews.run(() => request<LinkPreviewData | null>('/link-preview', ...));
//
// A call is busy when it throws an `ApiError` with status 503; anything else it throws or returns
// ends it at once.

import { ApiError } from './fetch';

const DEFAULT_WAIT_SECONDS = 5;

export class BusyQueue {
  private running = 0;
  private readonly waiting: Array<() => void> = [];

  constructor(
    readonly limit: number,
    readonly attempts = 3,
    private readonly sleep: (ms: number) => Promise<void> = (ms) => new Promise((done) => setTimeout(done, ms))
  ) {}

  async run<T>(call: () => Promise<T>): Promise<T> {
    for (let attempt = 1; ; attempt++) {
      await this.enter();
      let waitSeconds: number;
      try {
        return await call();
      } catch (error) {
        if (!(error instanceof ApiError) || error.status !== 503 || attempt >= this.attempts) throw error;
        waitSeconds = error.retryAfter ?? DEFAULT_WAIT_SECONDS;
      } finally {
        this.leave();
      }
      await this.sleep(waitSeconds * 1000);
    }
  }

  private enter(): Promise<void> {
    if (this.running < this.limit) {
      this.running += 1;
      return Promise.resolve();
    }
    return new Promise((go) => this.waiting.push(go));
  }

  private leave(): void {
    const next = this.waiting.shift();
    if (next) next();
    else this.running -= 1;
  }
}
