// Which side panels of the workspace lie over the chat column instead of beside it: the message
// column keeps at least MIN_CHAT_WIDTH pixels. The pins panel goes over it first; when that is not
// enough, the right column (member list or profile) does too.
//
// Usage:
//   const { pinsOver, rightOver } = sidePanelPlacement({ workspace, left, right, pins });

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

export function sidePanelPlacement({ workspace, left, right, pins }: PanelWidths): { pinsOver: boolean; rightOver: boolean } {
  const room = workspace - left;
  if (room - right - pins >= MIN_CHAT_WIDTH) return { pinsOver: false, rightOver: false };
  const pinsOver = pins > 0;
  return { pinsOver, rightOver: right > 0 && room - right < MIN_CHAT_WIDTH };
}
