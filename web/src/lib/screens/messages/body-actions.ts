// What a rendered message body does by itself once it is on the page: images load through the chat
// server's image proxy, a code block's "Copy" copies it, a channel mention opens its channel and a
// spoiler reveals on click, Enter or Space.
//
// Usage (in a component):  <div use:bodyActions={{ openChannel, html }}>{@html html}</div>

import { BusyQueue } from '$lib/api/busy';
import { routePath } from '$lib/api/call';
import { ApiError, authenticatedFetch, retryAfterOf } from '$lib/api/fetch';

export const COPIED_MS = 1_500;

/** The only types a proxied image is shown as: raster images, never a document or SVG. */
export const PROXIED_IMAGE_TYPES: ReadonlySet<string> = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/avif']);

/** The media type of a proxied answer when it is one of PROXIED_IMAGE_TYPES, else null. */
export function proxiedImageType(contentType: string | null): string | null {
  const type = (contentType ?? '').split(';')[0]!.trim().toLowerCase();
  return PROXIED_IMAGE_TYPES.has(type) ? type : null;
}

const proxied = new Map<string, Promise<string | null>>();
/** Below the server's six images at once per user; a busy one is tried again. */
const fetching = new BusyQueue(4);

async function fetchProxied(address: string): Promise<string | null> {
  const response = await authenticatedFetch(`${routePath('images.proxy')}?url=${encodeURIComponent(address)}`);
  if (response.status === 503) throw new ApiError('busy', 503, retryAfterOf(response));
  const type = proxiedImageType(response.headers.get('content-type'));
  if (!response.ok || !type) return null;
  return URL.createObjectURL(new Blob([await response.arrayBuffer()], { type }));
}

/** An object address for an outside image, fetched once through "/proxy-image". */
export function proxiedImage(address: string): Promise<string | null> {
  let loading = proxied.get(address);
  if (!loading) {
    loading = fetching.run(() => fetchProxied(address)).catch(() => null);
    proxied.set(address, loading);
  }
  return loading;
}

function loadImages(root: HTMLElement): void {
  for (const image of root.querySelectorAll<HTMLImageElement>('img[data-proxy-src]')) {
    const address = image.dataset.proxySrc;
    if (!address || image.src) continue;
    void proxiedImage(address).then((url) => {
      if (url) image.src = url;
    });
  }
}

async function copyCode(button: HTMLElement): Promise<void> {
  const code = button.closest('.md-codeblock')?.querySelector('code')?.textContent ?? '';
  try {
    await navigator.clipboard.writeText(code);
  } catch {
    return;
  }
  button.textContent = 'Copied';
  setTimeout(() => (button.textContent = 'Copy'), COPIED_MS);
}

export interface BodyActionOptions {
  openChannel: (channelId: string) => void;
  /** The HTML drawn in the body; images in it are loaded when it changes. */
  html: string;
}

export function bodyActions(root: HTMLElement, options: BodyActionOptions) {
  let current = options;
  if (options.html.includes('data-proxy-src')) loadImages(root);

  function act(target: HTMLElement, event: Event): void {
    const copy = target.closest<HTMLElement>('.code-copy-btn');
    if (copy) {
      event.stopPropagation();
      void copyCode(copy);
      return;
    }
    const channel = target.closest<HTMLElement>('.mention-channel[data-channel-id]');
    if (channel) {
      event.stopPropagation();
      current.openChannel(channel.dataset.channelId!);
      return;
    }
    const spoiler = target.closest<HTMLElement>('.spoiler');
    if (spoiler && !spoiler.classList.contains('revealed')) {
      event.stopPropagation();
      spoiler.classList.add('revealed');
      spoiler.removeAttribute('role');
      spoiler.removeAttribute('tabindex');
    }
  }

  const onClick = (event: MouseEvent) => act(event.target as HTMLElement, event);
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const target = event.target as HTMLElement;
    if (!target.matches('.spoiler, .mention-channel')) return;
    event.preventDefault();
    act(target, event);
  };
  root.addEventListener('click', onClick);
  root.addEventListener('keydown', onKey);
  return {
    update(next: BodyActionOptions) {
      const redrawn = next.html !== current.html;
      current = next;
      // The action updates after the new HTML is in place.
      if (redrawn && next.html.includes('data-proxy-src')) loadImages(root);
    },
    destroy() {
      root.removeEventListener('click', onClick);
      root.removeEventListener('keydown', onKey);
    }
  };
}
