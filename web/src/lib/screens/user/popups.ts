// Where the user panel's pop-ups (device menus, soundboard) open: above their button, inside the window.
//
// Usage:
//   const place = popupPlacement(button.getBoundingClientRect(), window.innerWidth, 'center');
//   // style: left, bottom (from the window's bottom), width, max-height

export interface Placement {
  left: number;
  bottom: number;
  width: number;
  maxHeight: number;
}

export function popupPlacement(
  anchor: { left: number; right: number; top: number; width: number },
  windowWidth: number,
  windowHeight: number,
  align: 'center' | 'right'
): Placement {
  const width = Math.min(320, Math.max(220, windowWidth - 24));
  const wanted = align === 'right' ? anchor.right - width : anchor.left + anchor.width / 2 - width / 2;
  const left = Math.max(12, Math.min(wanted, windowWidth - width - 12));
  return { left, bottom: windowHeight - anchor.top + 8, width, maxHeight: Math.max(160, Math.min(360, anchor.top - 20)) };
}
