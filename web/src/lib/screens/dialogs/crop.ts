// The cropper's geometry: the image covers the viewport at zoom 1, a drag moves it only as far as it
// still covers the viewport, and the saved picture is the viewport's part of the image.
//
// Usage:
//   const base = coverScale(view, image);
//   offset = clampOffset(offset, view, image, base * zoom);
//   const source = sourceRect(view, image, base * zoom, offset);   // drawImage(img, sx, sy, sw, sh, ...)

export interface Size {
  width: number;
  height: number;
}
export interface Point {
  x: number;
  y: number;
}

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 3;

export function coverScale(view: Size, image: Size): number {
  return Math.max(view.width / image.width, view.height / image.height);
}

/** The offset kept on each axis within ± max(0, (image side × scale − view side) / 2). */
export function clampOffset(offset: Point, view: Size, image: Size, scale: number): Point {
  const limit = (imageSide: number, viewSide: number) => Math.max(0, (imageSide * scale - viewSide) / 2);
  const clamp = (value: number, max: number) => Math.min(max, Math.max(-max, value));
  return { x: clamp(offset.x, limit(image.width, view.width)), y: clamp(offset.y, limit(image.height, view.height)) };
}

/** The part of the image under the viewport, in image pixels. */
export function sourceRect(view: Size, image: Size, scale: number, offset: Point): { x: number; y: number; width: number; height: number } {
  const width = view.width / scale;
  const height = view.height / scale;
  return {
    x: image.width / 2 - offset.x / scale - width / 2,
    y: image.height / 2 - offset.y / scale - height / 2,
    width,
    height
  };
}
