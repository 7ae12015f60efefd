import { describe, expect, it } from 'vitest';
import { BusyQueue } from './busy';
import { ApiError } from './fetch';

/** A call that settles when the test says so. */
function gate<T>() {
  let open!: (value: T) => void;
  let fail!: (error: unknown) => void;
  const promise = new Promise<T>((resolve, reject) => {
    open = resolve;
    fail = reject;
  });
  return { promise, open, fail };
}

const settle = () => new Promise((done) => setTimeout(done, 0));

describe('BusyQueue', () => {
  it('runs at most its limit at once and starts the next as one ends', async () => {
    const queue = new BusyQueue(2);
    const gates = [gate<number>(), gate<number>(), gate<number>()];
    let started = 0;
    const results = gates.map((g) =>
      queue.run(() => {
        started += 1;
        return g.promise;
      })
    );
    await settle();
    expect(started).toBe(2);
    gates[1]!.open(1);
    await settle();
    expect(started).toBe(3);
    gates[0]!.open(0);
    gates[2]!.fail(new Error('offline'));
    await expect(Promise.all(results.slice(0, 2))).resolves.toEqual([0, 1]);
    await expect(results[2]).rejects.toThrow('offline');
  });

  it('tries a busy refusal again after its retry-after, up to its attempts, and gives its turn away meanwhile', async () => {
    const slept: number[] = [];
    const queue = new BusyQueue(1, 3, async (ms) => void slept.push(ms));
    let calls = 0;
    const busy = () =>
      queue.run(async () => {
        calls += 1;
        throw new ApiError('Too many link previews at once; try again shortly', 503, calls === 1 ? 2 : null);
      });
    await expect(busy()).rejects.toMatchObject({ status: 503 });
    expect(calls).toBe(3);
    expect(slept).toEqual([2000, 5000]);

    let second = 0;
    const recovered = await queue.run(async () => {
      second += 1;
      if (second === 1) throw new ApiError('busy', 503, 1);
      return 'preview';
    });
    expect(recovered).toBe('preview');

    const other = new ApiError('Not found', 404);
    await expect(queue.run(async () => Promise.reject(other))).rejects.toBe(other);
    expect(slept).toEqual([2000, 5000, 1000]);
  });
});
