// Builds the web client once for the browser tests, pointed at the chat-server port they start.
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { API_PORT, BUILD_DIR } from './ports';

export default function setup(): void {
  const webRoot = fileURLToPath(new URL('../..', import.meta.url));
  if (process.env.TOVIK_BROWSER_TESTS_BUILT === '1') return;
  execFileSync('npx', ['vite', 'build', '--logLevel', 'warn'], {
    cwd: webRoot,
    stdio: 'inherit',
    env: {
      ...process.env,
      VITE_API_ORIGIN: `http://127.0.0.1:${API_PORT}`,
      VITE_TOVIK_TEST_SEAMS: '1',
      TOVIK_WEB_OUT: BUILD_DIR
    }
  });
}
