import { describe, expect, it } from 'vitest';
import { BusyAction, ErrorLine } from './busy-action.svelte';

/** A promise the test settles by hand. */
function gate() {
  let open!: () => void;
  let fail!: (reason: unknown) => void;
  const promise = new Promise<void>((resolve, reject) => {
    open = resolve;
    fail = reject;
  });
  return { promise, open, fail };
}

describe('BusyAction', () => {
  it('is busy until the work settles, and clears the last error when it starts', async () => {
    const action = new BusyAction();
    action.error = 'Old failure';
    const work = gate();
    const running = action.run('Failed', () => work.promise);
    expect(action.busy).toBe(true);
    expect(action.error).toBe('');
    work.open();
    expect(await running).toBe(true);
    expect(action.busy).toBe(false);
  });

  it.each([
    ['the error message', new Error('Name taken'), 'Name taken'],
    ['the fallback for an error without message', new Error(''), 'Failed to save'],
    ['the fallback for something thrown that is no error', 'nope', 'Failed to save']
  ])('shows %s', async (_name, thrown, shown) => {
    const action = new BusyAction();
    expect(await action.run('Failed to save', () => Promise.reject(thrown))).toBe(false);
    expect(action.error).toBe(shown);
    expect(action.busy).toBe(false);
  });

  it('ignores a second run while one is running', async () => {
    const action = new BusyAction();
    const work = gate();
    let calls = 0;
    const first = action.run('Failed', () => (calls++, work.promise));
    expect(await action.run('Failed', async () => void calls++)).toBe(false);
    work.open();
    await first;
    expect(calls).toBe(1);
  });

  it('shares one error line between the actions of one screen', async () => {
    const line = new ErrorLine();
    const verifying = new BusyAction(line);
    const resending = new BusyAction(line);
    await verifying.run('Verification failed', () => Promise.reject(new Error('')));
    expect(resending.error).toBe('Verification failed');
    const work = gate();
    const again = resending.run('Failed to resend code', () => work.promise);
    expect(line.text).toBe('');
    expect(verifying.busy).toBe(false);
    work.fail(new Error('Too many requests'));
    await again;
    expect(verifying.error).toBe('Too many requests');
  });

  it('reports what a finished action did until the next one of its line starts or fails', async () => {
    const line = new ErrorLine();
    const saving = new BusyAction(line);
    const verifying = new BusyAction(line);
    expect(await saving.report('Failed to update email', async () => 'Verification code sent')).toBe(true);
    expect(verifying.notice).toBe('Verification code sent');
    const work = gate();
    const again = verifying.report('Verification failed', () => work.promise.then(() => 'Email verified'));
    expect(line.notice).toBe('');
    work.fail(new Error('Invalid code'));
    expect(await again).toBe(false);
    expect([saving.error, saving.notice]).toEqual(['Invalid code', '']);
    saving.notice = 'SAVED';
    saving.error = 'Passwords do not match';
    expect(saving.notice).toBe('');
  });
});
