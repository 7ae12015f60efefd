import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The main page is the fallback "index.html" (absolute asset paths, any route); "/overlay" and
// "/toast" are prerendered pages with relative paths, so they load from wherever the host serves them.
/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({
      pages: process.env.TOVIK_WEB_OUT ?? 'build',
      assets: process.env.TOVIK_WEB_OUT ?? 'build',
      fallback: 'index.html',
      strict: true
    }),
    paths: { relative: true }
  }
};

export default config;
