// Builds the web client once for the browser tests, as run.sh builds it (the API on the page's own
// origin), and picks the free ports of their chat server and of the page, which passes the API on.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { fileURLToPath } from 'node:url';
import type { TestProject } from 'vitest/node';
import { BUILD_DIR } from './ports';

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const address = probe.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      probe.close(() => resolve(port));
    });
  });
}

export default async function setup(project: TestProject): Promise<void> {
  const webRoot = fileURLToPath(new URL('../..', import.meta.url));
  const api = Number(process.env.TOVIK_BROWSER_API_PORT) || (await freePort());
  const web = Number(process.env.TOVIK_BROWSER_WEB_PORT) || (await freePort());
  execFileSync('npx', ['vite', 'build', '--logLevel', 'warn'], {
    cwd: webRoot,
    stdio: 'inherit',
    env: {
      ...process.env,
      VITE_API_ORIGIN: '',
      VITE_TOVIK_TEST_SEAMS: '1',
      TOVIK_WEB_OUT: BUILD_DIR
    }
  });
  project.provide('stackPorts', { api, web });
}
