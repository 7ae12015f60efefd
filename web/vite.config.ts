import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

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
          fileParallelism: false,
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
