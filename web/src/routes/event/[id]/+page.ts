// Served by the fallback page like "/".
export const prerender = false;
