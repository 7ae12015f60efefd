// Where the browser tests run their stack. The global setup picks two free loopback ports, builds the
// client for the API port, and hands both to the test files (which run one at a time; each starts its
// own chat server on that port).
import { inject } from 'vitest';

export const BUILD_DIR = 'build-browser-tests';
/** The copy built for a chat server on another origin than the page's. */
export const CROSS_ORIGIN_BUILD_DIR = 'build-browser-tests-cross';

export interface StackPorts {
  api: number;
  web: number;
}

declare module 'vitest' {
  export interface ProvidedContext {
    stackPorts: StackPorts;
  }
}

export function stackPorts(): StackPorts {
  return inject('stackPorts');
}
