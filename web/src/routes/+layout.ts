// Every route renders in the browser only; the layout itself is prerendered.
export const ssr = false;
export const prerender = true;
