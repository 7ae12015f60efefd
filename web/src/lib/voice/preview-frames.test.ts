import { describe, expect, it } from 'vitest';
import { PreviewFrames, type DecodedFrame, type PreviewCanvas } from './preview-frames';

const jpeg = (n: number) => `data:image/jpeg;base64,frame${n}`;

/** A decoder whose pictures come out when the test says, named by the frame they came from. */
function scriptedDecoder() {
  const pending: { url: string; resolve: (f: DecodedFrame) => void; reject: (e: Error) => void }[] = [];
  return {
    pending,
    decode: (url: string) =>
      new Promise<DecodedFrame>((resolve, reject) => {
        pending.push({ url, resolve, reject });
      }),
    /** Finishes the oldest decode as a picture of the given size (or a failure). */
    async finish(size: { width: number; height: number } | 'broken' = { width: 480, height: 270 }) {
      const next = pending.shift()!;
      if (size === 'broken') next.reject(new Error('bad jpeg'));
      else next.resolve({ ...size, image: { from: next.url } as unknown as CanvasImageSource });
      await new Promise((r) => setTimeout(r, 0));
    }
  };
}

function fakeCanvas() {
  const drawn: string[] = [];
  const canvas: PreviewCanvas & { drawn: string[]; resize?: () => void } = {
    width: 300,
    height: 150,
    drawn,
    getContext: () => ({ drawImage: (image) => void drawn.push((image as unknown as { from: string }).from) })
  };
  return canvas;
}

function setup() {
  const decoder = scriptedDecoder();
  const observed = new Map<PreviewCanvas, () => void>();
  const frames = new PreviewFrames({
    decode: decoder.decode,
    observeResize: (canvas, onResize) => {
      observed.set(canvas, onResize);
      return () => observed.delete(canvas);
    }
  });
  return { frames, decoder, observed };
}

describe('native preview frames', () => {
  it('decodes one picture at a time, keeps only the newest waiting one and paints it at its own size', async () => {
    const { frames, decoder } = setup();
    const canvas = fakeCanvas();
    frames.register(canvas);
    frames.push(jpeg(1));
    frames.push(jpeg(2));
    frames.push(jpeg(3));
    expect(decoder.pending.map((p) => p.url)).toEqual([jpeg(1)]);
    await decoder.finish({ width: 640, height: 360 });
    expect(canvas.drawn).toEqual([jpeg(1)]);
    expect([canvas.width, canvas.height]).toEqual([640, 360]);
    // Frame 2 was replaced while frame 1 decoded.
    expect(decoder.pending.map((p) => p.url)).toEqual([jpeg(3)]);
    await decoder.finish();
    expect(canvas.drawn).toEqual([jpeg(1), jpeg(3)]);
    frames.push(jpeg(4));
    expect(decoder.pending.map((p) => p.url)).toEqual([jpeg(4)]);
  });

  it('paints the last good picture on a canvas registered later and on each resize, and stops after unregistering', async () => {
    const { frames, decoder, observed } = setup();
    frames.push(jpeg(1));
    await decoder.finish();
    const late = fakeCanvas();
    const unregister = frames.register(late);
    expect(late.drawn).toEqual([jpeg(1)]);
    observed.get(late)!();
    expect(late.drawn).toEqual([jpeg(1), jpeg(1)]);
    unregister();
    expect(observed.has(late)).toBe(false);
    frames.push(jpeg(2));
    await decoder.finish();
    expect(late.drawn).toHaveLength(2);
    expect(frames.canvasCount).toBe(0);
  });

  it('forgets the last picture when one fails to decode, and a reset drops a decode of the earlier share', async () => {
    const { frames, decoder } = setup();
    frames.push(jpeg(1));
    await decoder.finish();
    frames.push(jpeg(2));
    await decoder.finish('broken');
    const canvas = fakeCanvas();
    frames.register(canvas);
    expect(canvas.drawn).toEqual([]);

    frames.push(jpeg(3));
    frames.reset();
    frames.push(jpeg(4));
    await decoder.finish(); // frame 3, of the share before the reset
    expect(canvas.drawn).toEqual([]);
    await decoder.finish();
    expect(canvas.drawn).toEqual([jpeg(4)]);
  });

  it('takes only image data URLs from the host', () => {
    const { frames, decoder } = setup();
    for (const payload of ['https://example.com/x.jpg', 'data:text/html;base64,PGI+', 42, null, { url: jpeg(1) }]) frames.push(payload);
    expect(decoder.pending).toHaveLength(0);
    frames.push('data:image/jpeg;base64,/9j/');
    expect(decoder.pending).toHaveLength(1);
  });
});
