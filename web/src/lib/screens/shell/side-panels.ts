// Where the side panels of the workspace go so that the message column keeps at least
// MIN_CHAT_WIDTH pixels. When the pins panel, the right column (member list or profile) and the
// messages do not all fit, the pins panel takes the right column's place while it is open; it lies
// over the messages only when even that leaves them too little. The right column alone lies over
// them when it does not fit beside.
//
// Usage:
//   const { pinsOver, rightOver, rightHidden } = sidePanelPlacement({ workspace, left, right, pins });

export const MIN_CHAT_WIDTH = 300;

export interface PanelWidths {
  /** The whole workspace. */
  workspace: number;
  /** The server rail and the sidebar. */
  left: number;
  /** The member list or profile column, 0 when closed. */
  right: number;
  /** The pins panel, 0 when closed. */
  pins: number;
}

export interface Placement {
  pinsOver: boolean;
  rightOver: boolean;
  /** The right column gives way to the pins panel. */
  rightHidden: boolean;
}

export function sidePanelPlacement({ workspace, left, right, pins }: PanelWidths): Placement {
  const room = workspace - left;
  if (room - right - pins >= MIN_CHAT_WIDTH) return { pinsOver: false, rightOver: false, rightHidden: false };
  if (pins > 0) return { pinsOver: room - pins < MIN_CHAT_WIDTH, rightOver: false, rightHidden: right > 0 };
  return { pinsOver: false, rightOver: right > 0 && room - right < MIN_CHAT_WIDTH, rightHidden: false };
}
