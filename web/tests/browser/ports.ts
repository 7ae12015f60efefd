// Where the browser tests run their stack. The client is built for API_PORT, so the test files run
// one at a time and each starts its own chat server on it.
export const API_PORT = Number(process.env.TOVIK_BROWSER_API_PORT ?? 3931);
export const WEB_PORT = Number(process.env.TOVIK_BROWSER_WEB_PORT ?? 5931);
export const BUILD_DIR = 'build-browser-tests';
