// The live preview of the user's own native share. The desktop host sends small JPEG pictures as
// data URLs; they are decoded one at a time (while one decodes, only the newest arrival waits, the
// others are dropped) and each decoded picture is painted on every registered canvas, which takes
// the picture's own size. A canvas registered later, or resized, gets the last good picture.
//
// Usage:
//   const frames = new PreviewFrames();
//   frames.push(dataUrl);                       // from the bridge's preview callback
//   const unregister = frames.register(canvas); // a view showing the preview
//   frames.reset();                             // a new share starts from nothing

export interface DecodedFrame {
  width: number;
  height: number;
  image: CanvasImageSource;
}

/** The part of a canvas the painter uses (a fake one in tests). */
export interface PreviewCanvas {
  width: number;
  height: number;
  getContext(kind: '2d'): { drawImage(image: CanvasImageSource, x: number, y: number): void } | null;
}

export interface PreviewFrameDeps {
  decode(url: string): Promise<DecodedFrame>;
  /** Calls `onResize` whenever the canvas's box changes size; answers the function that stops it. */
  observeResize(canvas: PreviewCanvas, onResize: () => void): () => void;
}

/** Only pictures the host can send: a JPEG or PNG data URL, so nothing is ever loaded from elsewhere. */
export function isPreviewFrame(value: unknown): value is string {
  return typeof value === 'string' && /^data:image\/(jpeg|png);base64,/.test(value);
}

async function decodeImage(url: string): Promise<DecodedFrame> {
  const image = new Image();
  image.src = url;
  await image.decode();
  return { width: image.naturalWidth, height: image.naturalHeight, image };
}

function observeResize(canvas: PreviewCanvas, onResize: () => void): () => void {
  if (typeof ResizeObserver === 'undefined') return () => {};
  const observer = new ResizeObserver(() => onResize());
  observer.observe(canvas as unknown as Element);
  return () => observer.disconnect();
}

export const DEFAULT_PREVIEW_FRAME_DEPS: PreviewFrameDeps = { decode: decodeImage, observeResize };

export class PreviewFrames {
  private readonly canvases = new Map<PreviewCanvas, () => void>();
  private last: DecodedFrame | null = null;
  private decoding = false;
  private waiting: string | null = null;
  /** Raised by `reset`, so a decode started for an earlier share paints nothing. */
  private generation = 0;

  constructor(private readonly deps: PreviewFrameDeps = DEFAULT_PREVIEW_FRAME_DEPS) {}

  push(frame: unknown): void {
    if (!isPreviewFrame(frame)) return;
    if (this.decoding) {
      this.waiting = frame;
      return;
    }
    void this.decode(frame);
  }

  reset(): void {
    this.generation += 1;
    this.last = null;
    this.waiting = null;
    this.decoding = false;
  }

  /** Paints the last good picture on the canvas now and every later one; answers the unregister. */
  register(canvas: PreviewCanvas): () => void {
    if (!this.canvases.has(canvas)) {
      const stop = this.deps.observeResize(canvas, () => {
        if (this.last) this.paint(canvas, this.last);
      });
      this.canvases.set(canvas, stop);
    }
    if (this.last) this.paint(canvas, this.last);
    return () => {
      this.canvases.get(canvas)?.();
      this.canvases.delete(canvas);
    };
  }

  get canvasCount(): number {
    return this.canvases.size;
  }

  private async decode(frame: string): Promise<void> {
    const generation = this.generation;
    this.decoding = true;
    let next: string | null = frame;
    while (next !== null) {
      try {
        const decoded = await this.deps.decode(next);
        if (generation !== this.generation) return;
        this.last = decoded;
        for (const canvas of this.canvases.keys()) this.paint(canvas, decoded);
      } catch {
        if (generation !== this.generation) return;
        // A broken picture: a canvas registered from now on waits for the next good one.
        this.last = null;
      }
      next = this.waiting;
      this.waiting = null;
    }
    this.decoding = false;
  }

  private paint(canvas: PreviewCanvas, frame: DecodedFrame): void {
    if (frame.width <= 0 || frame.height <= 0) return;
    if (canvas.width !== frame.width) canvas.width = frame.width;
    if (canvas.height !== frame.height) canvas.height = frame.height;
    canvas.getContext('2d')?.drawImage(frame.image, 0, 0);
  }
}
