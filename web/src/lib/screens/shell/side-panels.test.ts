import { describe, expect, it } from 'vitest';
import { sidePanelPlacement } from './side-panels';

describe('side panel placement', () => {
  // workspace, left (rail + sidebar), right column, pins → pins over, right column over, right column hidden
  const cases: [number, number, number, number, boolean, boolean, boolean][] = [
    [1440, 312, 240, 320, false, false, false],
    [1024, 312, 240, 320, false, false, true],
    [1024, 312, 240, 0, false, false, false],
    [1024, 312, 0, 320, false, false, false],
    [760, 312, 240, 320, true, false, true],
    [760, 312, 240, 0, false, true, false],
    [600, 312, 0, 320, true, false, false]
  ];
  it.each(cases)(
    '%i wide with %i on the left, %i right and %i of pins: pins over %s, right over %s, right hidden %s',
    (workspace, left, right, pins, pinsOver, rightOver, rightHidden) => {
      expect(sidePanelPlacement({ workspace, left, right, pins })).toEqual({ pinsOver, rightOver, rightHidden });
    }
  );
});
