// Where the browser tests' copies of the client live. The global setup builds the same-origin copy
// once; each test file starts its own stack (chat server and page on free loopback ports), so files
// run side by side.
export const BUILD_DIR = 'build-browser-tests';
/** The copy built for a chat server on another origin than the page's. */
export const CROSS_ORIGIN_BUILD_DIR = 'build-browser-tests-cross';
