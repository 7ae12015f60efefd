// Message HTML for the views, with the renderer loaded on first need. The renderer brings the
// Markdown parser, the code highlighter and the sanitiser, most of the client's weight, which no
// sign-in screen uses: the workspace asks for it as it starts, and a text drawn before it has arrived
// shows as escaped text until it has (the views draw it again then).
//
// Usage:
//   void preloadMessageRenderer();               // when a session starts
//   const html = messageHtml(text, context);      // in a $derived: follows the renderer's arrival

import { escapeHtml } from './escape';
import type { MentionContext } from './mentions';

type Renderer = typeof import('./render');

let renderer = $state.raw<Renderer | null>(null);
let loading: Promise<void> | null = null;

export function preloadMessageRenderer(): Promise<void> {
  loading ??= import('./render').then(
    (module) => {
      renderer = module;
    },
    (error) => {
      loading = null;
      console.error('[markdown] renderer failed to load:', error);
    }
  );
  return loading;
}

/** The sanitised HTML of a message text, or its escaped text while the renderer loads. */
export function messageHtml(text: string, context: MentionContext): string {
  const loaded = renderer;
  if (loaded) return loaded.renderMessageHtml(text, context);
  void preloadMessageRenderer();
  return escapeHtml(text);
}
