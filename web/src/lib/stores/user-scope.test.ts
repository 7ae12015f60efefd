import { describe, expect, it, vi } from 'vitest';
import { clearUserScopedStores, userScoped } from './user-scope';

describe('user-scoped stores', () => {
  it('sign-out empties every registered store, even after one of them fails', () => {
    const cleared: string[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    userScoped('first', { clear: () => void cleared.push('first') });
    userScoped('broken', {
      clear: () => {
        throw new Error('boom');
      }
    });
    userScoped('last', { clear: () => void cleared.push('last') });
    clearUserScopedStores();
    expect(cleared).toEqual(['first', 'last']);
    expect(errors).toHaveBeenCalledWith('[SESSION] failed to clear', 'broken', expect.any(Error));
    errors.mockRestore();
  });
});
