import { describe, expect, it } from 'vitest';
import { popupPlacement } from './popups';

describe('pop-up placement', () => {
  it('centres device menus on their button and keeps them inside the window', () => {
    const button = { left: 100, right: 140, top: 600, width: 40 };
    expect(popupPlacement(button, 1200, 800, 'center')).toEqual({ left: 12, bottom: 208, width: 320, maxHeight: 360 });
    expect(popupPlacement({ ...button, left: 600, right: 640 }, 1200, 800, 'center').left).toBe(460);
    expect(popupPlacement({ ...button, left: 1180, right: 1220 }, 1200, 800, 'center').left).toBe(1200 - 320 - 12);
  });

  it('right-aligns the soundboard, narrows in small windows and limits the height to the room above', () => {
    const button = { left: 200, right: 260, top: 100, width: 60 };
    expect(popupPlacement(button, 1200, 800, 'right')).toMatchObject({ left: 12, maxHeight: 160 });
    expect(popupPlacement({ ...button, left: 500, right: 560 }, 1200, 800, 'right').left).toBe(240);
    expect(popupPlacement(button, 200, 800, 'right').width).toBe(220);
    expect(popupPlacement({ ...button, top: 300 }, 1200, 800, 'center').maxHeight).toBe(280);
  });
});
