// Builds the web client once for the browser tests, as run.sh builds it (the API on the page's own
// origin, so one copy serves every stack whatever its ports).
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { BUILD_DIR } from './ports';

export default function setup(): void {
  const webRoot = fileURLToPath(new URL('../..', import.meta.url));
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
}
