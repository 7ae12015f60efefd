// Keys shared by every list of the interface: Enter or Space activates the focused item; the
// ContextMenu key or Shift+F10 opens the item's context menu at the centre of the item's box.
// Cards and menus opened by a click go to the pointer, or to the item's centre when the click came
// from the keyboard.
//
// Usage:
//   <div role="option" tabindex="0" onkeydown={(e) => listItemKey(e, { activate: open, openMenu: showMenu })}>
//   onclick={(e) => uiStore.openMemberProfileCard({ ...pointOf(e), userId })}

export interface ListItemActions {
  activate?: () => void;
  openMenu?: (x: number, y: number) => void;
}

interface PointerEventLike {
  clientX?: number;
  clientY?: number;
  currentTarget: EventTarget | null;
}

/** Where a card or menu opened by the event goes: the pointer, or the centre of the item's box. */
export function pointOf(event: PointerEventLike): { x: number; y: number } {
  if (event.clientX || event.clientY) return { x: event.clientX ?? 0, y: event.clientY ?? 0 };
  return centreOf(event.currentTarget);
}

function centreOf(target: EventTarget | null): { x: number; y: number } {
  const box = (target as Element | null)?.getBoundingClientRect?.();
  return box ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : { x: 0, y: 0 };
}

interface KeyEventLike {
  key: string;
  shiftKey: boolean;
  currentTarget: EventTarget | null;
  preventDefault(): void;
}

/** Handles the key when it is one of the list keys; returns whether it did. */
export function listItemKey(event: KeyEventLike, actions: ListItemActions): boolean {
  if ((event.key === 'Enter' || event.key === ' ') && actions.activate) {
    event.preventDefault();
    actions.activate();
    return true;
  }
  if ((event.key === 'ContextMenu' || (event.shiftKey && event.key === 'F10')) && actions.openMenu) {
    event.preventDefault();
    const { x, y } = centreOf(event.currentTarget);
    actions.openMenu(x, y);
    return true;
  }
  return false;
}
