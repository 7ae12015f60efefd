import { availableParallelism } from 'node:os';
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

// Each browser test file drives its own Chromium against its own chat server, and much of its time
// is spent waiting on them: two files at once keep two cores busy, more cores take one file per two
// (every Chromium wants a core of its own). TOVIK_BROWSER_WORKERS sets the count.
function browserWorkers(): number {
  const chosen = Number(process.env.TOVIK_BROWSER_WORKERS);
  if (Number.isInteger(chosen) && chosen > 0) return chosen;
  const cores = availableParallelism();
  return Math.max(Math.min(cores, 2), Math.floor(cores / 2));
}

export default defineConfig({
  plugins: [sveltekit()],
  server: { port: 5173, strictPort: true },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/**/*.test.ts'],
          environment: 'node'
        }
      },
      {
        // The Node scripts run.sh starts beside the chat server (static server, mail outbox).
        test: {
          name: 'scripts',
          include: ['scripts/**/*.test.ts'],
          environment: 'node'
        }
      },
      {
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.ts'],
          environment: 'node',
          globalSetup: ['tests/browser/global-setup.ts'],
          maxWorkers: browserWorkers(),
          // A step through the page and the real server can take seconds on the shared cores; a
          // poll still ends as soon as what it waits for shows.
          expect: { poll: { timeout: 10_000 } },
          testTimeout: 60_000,
          hookTimeout: 120_000
        }
      }
    ]
  }
});
