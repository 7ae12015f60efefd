import { describe, expect, it } from 'vitest';
import { UiStore } from './ui.svelte';

describe('one dialog at a time', () => {
  it('opening a dialog replaces the open one, and a late close of the first leaves it', () => {
    const ui = new UiStore();
    ui.openDialog({ kind: 'editChannel', channelId: 'c1' });
    ui.openDialog({ kind: 'deleteCategory', categoryId: 'k1' });
    expect(ui.dialogOf('editChannel')).toBeNull();
    ui.closeDialog('editChannel');
    expect(ui.dialogOf('deleteCategory')?.categoryId).toBe('k1');
    ui.closeDialog('deleteCategory');
    expect(ui.dialog).toBeNull();
  });

  it('steps inside a dialog keep what it was opened with', () => {
    const ui = new UiStore();
    ui.openDialog({ kind: 'addServer', mode: 'join', code: 'abc' });
    ui.setAddServerMode('choose');
    expect(ui.dialog).toEqual({ kind: 'addServer', mode: 'choose', code: 'abc' });

    ui.openDialog({ kind: 'events', focusEventId: 'e1', editor: null });
    ui.openEventEditor('e2');
    expect(ui.dialog).toEqual({ kind: 'events', focusEventId: 'e1', editor: { eventId: 'e2' } });
    ui.closeEventEditor();
    expect(ui.dialog).toEqual({ kind: 'events', focusEventId: 'e1', editor: null });
  });

  it('the profile dialog takes the place of the menu and card it was asked from; sign-out closes all', () => {
    const ui = new UiStore();
    ui.openMemberContextMenu({ x: 1, y: 2, userId: 'u1' });
    ui.openMemberProfile('u1');
    expect(ui.memberContextMenu).toBeNull();
    expect(ui.dialogOf('memberProfile')?.userId).toBe('u1');
    ui.togglePinnedPanel('c1');
    ui.clear();
    expect(ui.dialog).toBeNull();
    expect(ui.showPinnedPanel).toBe(false);
  });
});
