// The scroll view of the message list: which rows are drawn (those in and near the view; the rest
// stand in as spacers of their measured, or never drawn, guessed heights), whether the view follows
// the newest row, and keeping the view in place when rows arrive or change height above it.
//
// The view keeps its place by its anchor: the first message row at the view's top and how far the
// view's top is below that row's top. The scroll position follows the anchor when the observer of
// sizes reports (after layout, before the frame is painted): rows drawn for the first time, rows
// that changed height (images, embeds, edits), spacers that grew as older rows arrived. What is drawn
// is worked out again at the next frame, since changing what is drawn inside the observer's round
// would leave the new rows' first sizes undelivered.
//
// Usage (in the list component):
//   const view = new ListView(() => rows.map((row) => ({ key: row.key, kind })));
//   $effect(() => view.attach(scroller, content, block)); // detaches on cleanup
//   $effect(() => { void drawn; void view.padTop; untrack(() => view.keepPlace()); });
//   <div onscroll={() => view.scrolled()}> ... <div style:padding-top="{view.padTop}px"> ...
//   {#each rows.slice(view.start, view.end) as row (row.key)}<div data-row-key={row.key} use:view.observeRow>
//   view.scrollToBottom(smooth), view.jumpToLatest(), await view.reveal(key), view.glideTo(element)

import { flushSync, tick, untrack } from 'svelte';
import { RowLayout, type RowShape } from './row-layout';

/** The list is "at the bottom" within this distance of it. */
export const BOTTOM_PX = 64;
/** Scrolls the list makes itself are not taken for the user's for this long. */
export const OWN_SCROLL_MS = 400;
/** Drawn beyond the view, above and below: at least this, or the view's own height. */
const OVERSCAN_PX = 600;
/** A list of at most this many rows is drawn whole (a conversation's first page, say). */
const WHOLE_ROWS = 64;
/** Rows beyond the view are drawn at most this many at a time on each side. */
const GROW_ROWS = 8;
/** Row heights before any row of the kind was measured. */
const GUESSES = { day: 31, new: 9, message: 56, grouped: 27 };
/** A jump to latest from further than this many views away starts this close to the bottom. */
const FAR_VIEWS = 2;
/** A smooth scroll counts as ended after this long even without its end event. */
const GLIDE_MS = 1_000;

interface Anchor {
  key: string;
  /** How far the view's top is below the row's top (negative: above it). */
  offset: number;
}

const anchorKinds = new Set(['message', 'grouped']);

/**
 * Two frames on: an instant scroll's events have been delivered and the rows it brought measured, so
 * a glide started now is neither ended by that scroll's end nor cut short by corrections for it.
 */
const settled = () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));

/** An idle period is used for more rows while at least this much of it is left. */
const IDLE_MARGIN_MS = 2;

/** Runs work later, told whether there is time for more; the returned function cancels it. */
type Later = (work: (more: () => boolean) => void) => () => void;

/** At the next frame, one step. */
const nextFrame: Later = (work) => {
  const handle = requestAnimationFrame(() => work(() => false));
  return () => cancelAnimationFrame(handle);
};

/**
 * In an idle period, as many steps as it has time for, where the browser has idle periods (else at
 * the next frame): drawing the overscan of a long list then never holds up an answer from the
 * network or the user's input.
 */
const whenIdle: Later =
  typeof requestIdleCallback === 'function'
    ? (work) => {
        const handle = requestIdleCallback((deadline) => work(() => deadline.timeRemaining() > IDLE_MARGIN_MS));
        return () => cancelIdleCallback(handle);
      }
    : nextFrame;

export class ListView {
  /** The view follows the newest row: it is kept at the bottom as rows arrive or grow. */
  stickToBottom = $state(true);
  /** A smooth scroll of the list's own runs: what is drawn follows it, nothing corrects it. */
  gliding = $state(false);

  private anchor = $state.raw<Anchor | null>(null);
  private viewHeight = $state(0);
  /** Rises when measured heights (or the view's height) change the layout. */
  private version = $state(0);
  private readonly layout = new RowLayout(GUESSES);
  private readonly elements = new Map<string, HTMLElement>();
  private readonly sizes: ResizeObserver;
  private scroller: HTMLElement | null = null;
  private content: HTMLElement | null = null;
  private block: HTMLElement | null = null;
  private ignoreScrollUntil = 0;
  /** Whether the list's own scroll in progress is a smooth one (its steps pass through the middle). */
  private ownScrollSmooth = false;
  private relayout = 0;
  private glideTimer: ReturnType<typeof setTimeout> | null = null;

  /** Cancels the growth step to come, while one is. */
  private growing: (() => void) | null = null;

  constructor(private readonly source: () => readonly RowShape[]) {
    this.sizes = new ResizeObserver((entries) => this.resized(entries));
    // Rows in the view are drawn at once; those beyond it (the overscan) are added a few at a time:
    // over the next frames for a list drawn whole, while the page is idle for a long one, so that a
    // page of older messages or a jump costs only what is seen.
    $effect(() => {
      if (!this.fullyDrawn()) untrack(() => this.growLater());
    });
  }

  private fullyDrawn(): boolean {
    const wanted = this.wanted;
    return this.start === wanted.start && this.end === wanted.end;
  }

  private growLater(): void {
    const later = this.layout.length <= WHOLE_ROWS ? nextFrame : whenIdle;
    this.growing ??= later((more) => this.grow(more));
  }

  /** Draws GROW_ROWS more rows on each side towards the wanted ones, again while there is time. */
  private grow(more: () => boolean): void {
    do {
      const wanted = this.wanted;
      const start = Math.max(wanted.start, this.start - GROW_ROWS);
      const end = Math.min(wanted.end, this.end + GROW_ROWS);
      const first = this.messageFrom(start);
      const last = this.layout.keyAt(end - 1);
      this.grown = first >= end || last === undefined ? null : { first: this.layout.keyAt(first)!, lead: first - start, last };
      flushSync();
    } while (!this.fullyDrawn() && more());
    this.growing = null;
    if (!this.fullyDrawn()) this.growLater();
  }

  private readonly shapes = $derived.by(() => {
    const shapes = this.source();
    this.layout.setRows(shapes);
    return shapes;
  });

  /** The layout with the current rows and heights (a new value whenever either changes). */
  private readonly laid = $derived.by(() => {
    void this.shapes;
    void this.version;
    return { layout: this.layout };
  });

  /** Where the view's top is meant to be, in the rows' own coordinates. */
  private readonly viewTop = $derived.by(() => {
    const { layout } = this.laid;
    if (this.stickToBottom && !this.gliding) return Math.max(0, layout.total - this.viewHeight);
    const anchor = this.anchor;
    const index = anchor ? layout.indexOf(anchor.key) : -1;
    return index < 0 ? 0 : layout.offsetOf(index) + anchor!.offset;
  });

  /** The rows that should be drawn: those in the view and within the overscan of it. */
  private readonly wanted = $derived.by(() => {
    const { layout } = this.laid;
    if (layout.length <= WHOLE_ROWS) return { start: 0, end: layout.length };
    return layout.range(this.viewTop, this.viewHeight, Math.max(OVERSCAN_PX, this.viewHeight));
  });
  /** The rows that must be drawn at once: those in the view. */
  private readonly needed = $derived(this.laid.layout.range(this.viewTop, this.viewHeight, 0));
  /**
   * How far the drawing has grown towards the wanted rows (by GROW_ROWS a step), by key, since rows
   * arriving before it move its indexes: its first message row and the separators drawn before that
   * (a day separator at the top moves to an older message when one of the same day arrives), and its
   * last row. A grown range apart from the rows in the view (the view jumped away from it) counts for
   * nothing: the drawing grows again from the view, rather than drawing at once every row between.
   */
  private grown = $state.raw<{ first: string; lead: number; last: string } | null>(null);
  private readonly grownRange = $derived.by(() => {
    const { layout } = this.laid;
    const needed = this.needed;
    const grown = this.grown;
    const first = grown ? layout.indexOf(grown.first) : -1;
    const last = grown ? layout.indexOf(grown.last) : -1;
    if (first < 0 || last < first || last + 1 < needed.start || first > needed.end) return needed;
    return { start: Math.max(0, first - grown!.lead), end: last + 1 };
  });

  /** The drawn rows: from start up to (not including) end. */
  readonly start = $derived(Math.min(this.needed.start, Math.max(this.grownRange.start, this.wanted.start)));
  readonly end = $derived(Math.max(this.needed.end, Math.min(this.grownRange.end, this.wanted.end)));
  /** The room of the rows before and after the drawn ones. */
  readonly padTop = $derived(this.laid.layout.offsetOf(this.start));
  readonly padBottom = $derived(this.laid.layout.total - this.laid.layout.offsetOf(this.end));

  /** Starts watching the scroll container, the content it scrolls and the block of rows in it. */
  attach(scroller: HTMLElement, content: HTMLElement, block: HTMLElement): () => void {
    this.scroller = scroller;
    this.content = content;
    this.block = block;
    this.viewHeight = scroller.clientHeight;
    this.sizes.observe(scroller);
    this.sizes.observe(content);
    return () => {
      this.sizes.disconnect();
      if (this.relayout) cancelAnimationFrame(this.relayout);
      this.growing?.();
      this.relayout = 0;
      this.growing = null;
      this.landed();
      this.scroller = this.content = this.block = null;
    };
  }

  /** An action for each drawn row: its element is measured and found by its row key. */
  readonly observeRow = (element: HTMLElement) => {
    const key = element.dataset.rowKey!;
    this.elements.set(key, element);
    this.sizes.observe(element);
    return {
      destroy: () => {
        if (this.elements.get(key) === element) this.elements.delete(key);
        this.sizes.unobserve(element);
      }
    };
  };

  atBottom(): boolean {
    const scroller = this.scroller;
    if (!scroller) return true;
    return scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= BOTTOM_PX;
  }

  /** A new conversation: the view follows the newest row from an empty anchor. */
  follow(): void {
    this.stickToBottom = true;
    this.anchor = null;
  }

  /** The user's scroll (or the list's own): whether to follow the newest row, and the new anchor. */
  scrolled(): void {
    if (!this.scroller) return;
    // Scrolls the list makes itself do not change whether the user follows the newest message; an
    // instant one lands at the bottom, or where the anchor puts it, so a position elsewhere is the user's.
    const own = Date.now() < this.ignoreScrollUntil && (this.ownScrollSmooth || this.atBottom());
    if (!own) this.stickToBottom = this.atBottom();
    this.takeAnchor();
  }

  scrollToBottom(smooth = false): void {
    const scroller = this.scroller;
    if (!scroller) return;
    this.markOwn(smooth);
    if (smooth) this.glide();
    scroller.scrollTo({ top: scroller.scrollHeight, behavior: smooth ? 'smooth' : 'instant' });
  }

  /** Glides to the newest row and follows it; from far up the glide starts near the bottom. */
  async jumpToLatest(): Promise<void> {
    const layout = this.layout;
    const near = layout.total - FAR_VIEWS * this.viewHeight;
    if (near - this.scrolledTop() > 0) {
      const index = layout.indexAt(near);
      const key = layout.keyAt(index);
      if (key !== undefined) {
        this.stickToBottom = false;
        this.anchor = { key, offset: near - layout.offsetOf(index) };
        await tick();
        this.placeByLayout();
        await settled();
      }
    }
    this.stickToBottom = true;
    this.scrollToBottom(true);
  }

  /**
   * The drawn element of a row, drawing it first when it is not: the view moves so that the row just
   * comes into it (at its top edge when it lies above, at its bottom edge when below), and a glide
   * from there to the middle passes only drawn rows. Null when the list has no such row.
   */
  async reveal(key: string): Promise<HTMLElement | null> {
    const index = this.layout.indexOf(key);
    if (index < 0) return null;
    this.stickToBottom = false;
    const drawn = this.elements.get(key);
    if (drawn) return drawn;
    const above = index < this.layout.indexAt(this.scrolledTop());
    this.anchor = { key, offset: above ? 0 : Math.min(0, this.layout.heightOf(index) - this.viewHeight) };
    await tick();
    this.placeByLayout();
    await settled();
    return this.elements.get(key) ?? null;
  }

  /** Glides an element of the list to the middle of the view. */
  glideTo(element: HTMLElement): void {
    this.stickToBottom = false;
    this.markOwn(true, OWN_SCROLL_MS * 2);
    this.glide();
    element.scrollIntoView({ block: 'center', behavior: 'smooth' });
  }

  /** A smooth scroll of the list's own ended. */
  landed(): void {
    if (this.glideTimer) clearTimeout(this.glideTimer);
    this.glideTimer = null;
    if (!this.gliding) return;
    this.gliding = false;
    this.keepPlace();
  }

  // --- Keeping the place ---------------------------------------------------------------------------

  private markOwn(smooth: boolean, forMs = OWN_SCROLL_MS): void {
    this.ignoreScrollUntil = Date.now() + forMs;
    this.ownScrollSmooth = smooth;
  }

  private glide(): void {
    this.gliding = true;
    if (this.glideTimer) clearTimeout(this.glideTimer);
    this.glideTimer = setTimeout(() => this.landed(), GLIDE_MS);
  }

  /** The view's top in the rows' own coordinates, as scrolled. */
  private scrolledTop(): number {
    return this.scroller && this.block ? this.scroller.scrollTop - this.block.offsetTop : 0;
  }

  /**
   * Takes the message at (or else the first below) the view's top as the anchor: separators are keyed
   * by the message they stand before, which changes when older messages arrive.
   */
  private takeAnchor(): void {
    const layout = this.layout;
    const y = this.scrolledTop();
    const found = layout.indexAt(y);
    if (found < 0) {
      this.anchor = null;
      return;
    }
    let index = this.messageFrom(found);
    if (index === layout.length) index = found;
    const key = layout.keyAt(index)!;
    const offset = y - layout.offsetOf(index);
    // The scroll that put the anchor back in place finds the same anchor: nothing to work out again.
    const held = this.anchor;
    if (held && held.key === key && Math.abs(held.offset - offset) < 0.5) return;
    this.anchor = { key, offset };
  }

  /** The first message row at or after an index (the row count when there is none). */
  private messageFrom(index: number): number {
    const layout = this.layout;
    while (index < layout.length && !anchorKinds.has(layout.kindAt(index)!)) index += 1;
    return index;
  }

  private resized(entries: ResizeObserverEntry[]): void {
    let changed = false;
    for (const entry of entries) {
      const element = entry.target as HTMLElement;
      if (element === this.scroller) {
        changed = true;
        continue;
      }
      const key = element.dataset.rowKey;
      if (key !== undefined && this.measure(key, element)) changed = true;
    }
    this.keepPlace();
    if (changed) this.relayoutLater();
  }

  /** Takes a drawn row's height into the layout; whether the layout had the row at another height. */
  private measure(key: string, element: HTMLElement): boolean {
    const height = element.getBoundingClientRect().height;
    return Math.abs(this.layout.setHeight(key, height) - height) > 0.01;
  }

  /**
   * Rows just drawn are measured at once, before the observer of sizes reports them: a scroll event
   * in between then finds its anchor by their heights on the page, not by the guesses they replaced.
   */
  private measureNewRows(): void {
    let changed = false;
    for (const [key, element] of this.elements) {
      if (!this.layout.isMeasured(key) && this.measure(key, element)) changed = true;
    }
    if (changed) this.relayoutLater();
  }

  /** At the next frame, rows never drawn take the new guesses and what is drawn is worked out again. */
  private relayoutLater(): void {
    if (this.relayout !== 0) return;
    this.relayout = requestAnimationFrame(() => {
      this.relayout = 0;
      this.layout.refreshGuesses();
      if (this.scroller) this.viewHeight = this.scroller.clientHeight;
      this.version += 1;
    });
  }

  /**
   * Puts the scroll position where the view belongs: at the bottom, or with the anchor in place. The
   * list calls it once its rows are on the page, so no scroll event sees the rows moved before it.
   */
  keepPlace(): void {
    const scroller = this.scroller;
    if (!scroller) return;
    this.measureNewRows();
    if (this.gliding) return;
    if (this.stickToBottom) {
      if (scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight > 1) this.scrollToBottom();
      return;
    }
    const anchor = this.anchor;
    const element = anchor ? this.elements.get(anchor.key) : undefined;
    if (!anchor || !element) {
      this.placeByLayout();
      return;
    }
    const top = element.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
    const shift = top + anchor.offset;
    if (Math.abs(shift) < 0.5) return;
    this.markOwn(false);
    scroller.scrollTop += shift;
  }

  /** Scrolls to where the layout puts the anchor (for an anchor whose row is not drawn yet). */
  private placeByLayout(): void {
    const scroller = this.scroller;
    const anchor = this.anchor;
    if (!scroller || !this.block || !anchor) return;
    const index = this.layout.indexOf(anchor.key);
    if (index < 0) return;
    const target = this.block.offsetTop + this.layout.offsetOf(index) + anchor.offset;
    if (Math.abs(scroller.scrollTop - target) < 0.5) return;
    this.markOwn(false);
    scroller.scrollTop = target;
  }
}
