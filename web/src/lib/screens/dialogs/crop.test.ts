import { describe, expect, it } from 'vitest';
import { clampOffset, coverScale, sourceRect } from './crop';

const view = { width: 280, height: 280 };

describe('cropping', () => {
  it('scales a small image up to cover the viewport, and it cannot move to show the background', () => {
    const image = { width: 100, height: 50 };
    const base = coverScale(view, image);
    expect(base).toBeCloseTo(5.6);
    // At zoom 1 the image is exactly as tall as the viewport: no vertical room at all.
    expect(clampOffset({ x: 999, y: 40 }, view, image, base)).toEqual({ x: (100 * 5.6 - 280) / 2, y: 0 });
  });

  it('lets a zoomed image move further, and takes the viewport part of it', () => {
    const image = { width: 1000, height: 1000 };
    const scale = coverScale(view, image) * 2;
    expect(clampOffset({ x: -500, y: 10 }, view, image, scale)).toEqual({ x: -140, y: 10 });
    const centred = sourceRect(view, image, scale, { x: 0, y: 0 });
    for (const [key, value] of Object.entries({ x: 250, y: 250, width: 500, height: 500 })) {
      expect(centred[key as keyof typeof centred]).toBeCloseTo(value);
    }
    // Dragging the image right shows more of its left side.
    expect(sourceRect(view, image, scale, { x: 140, y: 0 }).x).toBeCloseTo(0);
  });

  it('crops a banner view from a wide image', () => {
    const banner = { width: 384, height: 128 };
    const image = { width: 1920, height: 1080 };
    const base = coverScale(banner, image);
    expect(base).toBeCloseTo(0.2);
    const rect = sourceRect(banner, image, base, { x: 0, y: 0 });
    expect(rect.width).toBeCloseTo(1920);
    expect(rect.height).toBeCloseTo(640);
  });
});
