// The main page is the fallback page: served for "/" and for every path without a file of its own.
export const prerender = false;
