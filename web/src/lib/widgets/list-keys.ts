// Keys shared by every list of the interface: Enter or Space activates the focused item; the
// ContextMenu key or Shift+F10 opens the item's context menu at the centre of the item's box.
//
// Usage:
//   <div role="option" tabindex="0" onkeydown={(e) => listItemKey(e, { activate: open, openMenu: showMenu })}>

export interface ListItemActions {
  activate?: () => void;
  openMenu?: (x: number, y: number) => void;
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
    const box = (event.currentTarget as Element | null)?.getBoundingClientRect?.();
    actions.openMenu(box ? box.left + box.width / 2 : 0, box ? box.top + box.height / 2 : 0);
    return true;
  }
  return false;
}
