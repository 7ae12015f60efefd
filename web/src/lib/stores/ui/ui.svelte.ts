// `uiStore`: the interface state the views share: which dialogs and panels are open, the active view
// ("servers" or "home", kept in "tovik:activeView"), context menus and hover cards. It lives for the
// page; only the active view is stored.
//
// Usage:
//   uiStore.openDialog({ kind: 'editChannel', channelId });  uiStore.closeDialog('editChannel');
//   const edited = uiStore.dialogOf('editChannel')?.channelId;
//   uiStore.switchToHome();
//   uiStore.focusChatInput?.();
//   uiStore.scheduleStreamHover(card);  uiStore.scheduleStreamHoverClose();

import { storage } from '$lib/storage';
import { completeOnboarding as recordOnboarding, onboardingDue } from '$lib/stores/onboarding/onboarding';
import { userScoped } from '$lib/stores/user-scope';

export const ACTIVE_VIEW_KEY = 'tovik:activeView';

export type ActiveView = 'servers' | 'home';
export type AddServerMode = 'choose' | 'create' | 'join';

/** The dialogs, each with what it needs to show: one is open at a time, and its ids go with it. */
export type Dialog =
  | { kind: 'addServer'; mode: AddServerMode; /** handed over by a link: the join form opens with it */ code: string | null }
  | { kind: 'addFriend' }
  | { kind: 'createChannel'; categoryId: string | null }
  | { kind: 'createCategory' }
  | { kind: 'editChannel'; channelId: string }
  | { kind: 'editCategory'; categoryId: string }
  | { kind: 'deleteChannel'; channelId: string }
  | { kind: 'deleteCategory'; categoryId: string }
  | { kind: 'deleteMessage'; channelId: string; messageId: string }
  | { kind: 'createPoll'; channelId: string }
  | { kind: 'events'; focusEventId: string | null; editor: { eventId: string | null } | null }
  | { kind: 'invite' }
  | { kind: 'leaveServer' }
  | { kind: 'serverSettings' }
  | { kind: 'userSettings'; /** the section it opens on, by its id */ section: string | null }
  | { kind: 'reports' }
  | { kind: 'memberProfile'; userId: string }
  | { kind: 'screenSharePicker' }
  | { kind: 'onboarding' };
export type DialogKind = Dialog['kind'];
export type DialogOf<K extends DialogKind> = Extract<Dialog, { kind: K }>;

export interface ContextMenu {
  type: string;
  id?: string;
  x: number;
  y: number;
}

export interface PointAtUser {
  x: number;
  y: number;
  userId: string;
}

export interface StreamHoverCard {
  userId: string;
  channelId: string;
  serverId: string;
  anchor: { x: number; y: number; width: number; height: number };
}

export const STREAM_HOVER_OPEN_MS = 400;
export const STREAM_HOVER_CLOSE_MS = 180;

function storedView(): ActiveView {
  const stored = storage.get(ACTIVE_VIEW_KEY);
  return stored === 'home' ? 'home' : 'servers';
}

export class UiStore {
  activeView = $state<ActiveView>(storedView());
  homeSection = $state<string>('friends');

  /** The one open dialog, with what it shows; opening another replaces it. */
  dialog = $state<Dialog | null>(null);

  /** The channel or conversation whose pinned messages are open beside it, or none. */
  pinnedPanelFor = $state<string | null>(null);
  showServerDropdown = $state(false);
  showUserPopover = $state(false);
  sidebarCollapsed = $state(false);

  showMemberList = $state(true);
  channelSidebarWidth = $state(240);
  viewingVoiceChannelId = $state<string | null>(null);

  contextMenu = $state<ContextMenu | null>(null);
  memberContextMenu = $state<PointAtUser | null>(null);
  memberProfileCard = $state<PointAtUser | null>(null);
  streamHoverCard = $state<StreamHoverCard | null>(null);

  /** Set by the composer while it exists: takes the keyboard focus. */
  focusChatInput = $state<(() => void) | null>(null);

  private hoverOpenTimer: ReturnType<typeof setTimeout> | null = null;
  private hoverCloseTimer: ReturnType<typeof setTimeout> | null = null;

  // --- Views -------------------------------------------------------------------------------------------

  switchToHome(): void {
    this.activeView = 'home';
    storage.set(ACTIVE_VIEW_KEY, 'home');
  }

  switchToServers(): void {
    this.activeView = 'servers';
    storage.set(ACTIVE_VIEW_KEY, 'servers');
  }

  setHomeSection(section: string): void {
    this.homeSection = section;
  }

  // --- Dialogs -----------------------------------------------------------------------------------------

  /** The open dialog when it is of that kind, else null. */
  dialogOf<K extends DialogKind>(kind: K): DialogOf<K> | null {
    const open = this.dialog;
    return open?.kind === kind ? (open as DialogOf<K>) : null;
  }

  openDialog(dialog: Dialog): void {
    this.dialog = dialog;
  }

  /** Closes the dialog of that kind; one that has replaced it in the meantime stays. */
  closeDialog(kind: DialogKind): void {
    if (this.dialog?.kind === kind) this.dialog = null;
  }

  setAddServerMode(mode: AddServerMode): void {
    const open = this.dialogOf('addServer');
    if (open) open.mode = mode;
  }

  /** The event form over the events dialog: a new event, or the one with that id. */
  openEventEditor(eventId: string | null = null): void {
    const events = this.dialogOf('events');
    if (events) events.editor = { eventId };
    else this.openDialog({ kind: 'events', focusEventId: null, editor: { eventId } });
  }
  closeEventEditor(): void {
    const events = this.dialogOf('events');
    if (events) events.editor = null;
  }

  get showPinnedPanel(): boolean {
    return this.pinnedPanelFor !== null;
  }
  /** Opens the pinned messages of a conversation, or closes them. */
  togglePinnedPanel(conversationId: string | null): void {
    this.pinnedPanelFor = this.pinnedPanelFor === null ? conversationId : null;
  }
  closePinnedPanel(): void {
    this.pinnedPanelFor = null;
  }
  toggleServerDropdown(): void {
    this.showServerDropdown = !this.showServerDropdown;
  }
  closeServerDropdown(): void {
    this.showServerDropdown = false;
  }
  toggleUserPopover(): void {
    this.showUserPopover = !this.showUserPopover;
  }
  closeUserPopover(): void {
    this.showUserPopover = false;
  }
  toggleSidebar(): void {
    this.sidebarCollapsed = !this.sidebarCollapsed;
  }
  toggleMemberList(): void {
    this.showMemberList = !this.showMemberList;
  }
  setChannelSidebarWidth(width: number): void {
    this.channelSidebarWidth = width;
  }

  /** At boot, when due on this device and no other dialog (one a link opened) is up. */
  initOnboarding(): void {
    if (onboardingDue() && this.dialog === null) this.openDialog({ kind: 'onboarding' });
  }
  completeOnboarding(): void {
    try {
      recordOnboarding();
    } catch {
      // Recorded or not, the dialog goes away.
    }
    this.closeDialog('onboarding');
  }

  viewVoiceChannel(channelId: string | null): void {
    this.viewingVoiceChannelId = channelId;
  }

  // --- Menus and cards ---------------------------------------------------------------------------------

  openContextMenu(menu: ContextMenu): void {
    this.contextMenu = menu;
  }
  closeContextMenu(): void {
    this.contextMenu = null;
  }
  openMemberContextMenu(at: PointAtUser): void {
    this.memberProfileCard = null;
    this.memberContextMenu = at;
  }
  closeMemberContextMenu(): void {
    this.memberContextMenu = null;
  }
  openMemberProfileCard(at: PointAtUser): void {
    this.memberContextMenu = null;
    this.memberProfileCard = at;
  }
  closeMemberProfileCard(): void {
    this.memberProfileCard = null;
  }
  /** The profile as a dialog, in place of the menu or card it was asked from. */
  openMemberProfile(userId: string): void {
    this.memberContextMenu = null;
    this.memberProfileCard = null;
    this.openDialog({ kind: 'memberProfile', userId });
  }

  scheduleStreamHover(card: StreamHoverCard): void {
    this.clearHoverClose();
    if (this.streamHoverCard && this.streamHoverCard.userId === card.userId) {
      this.clearHoverOpen();
      this.streamHoverCard = card;
      return;
    }
    this.clearHoverOpen();
    this.hoverOpenTimer = setTimeout(() => {
      this.hoverOpenTimer = null;
      this.streamHoverCard = card;
    }, STREAM_HOVER_OPEN_MS);
  }

  scheduleStreamHoverClose(): void {
    this.clearHoverOpen();
    this.clearHoverClose();
    this.hoverCloseTimer = setTimeout(() => {
      this.hoverCloseTimer = null;
      this.streamHoverCard = null;
    }, STREAM_HOVER_CLOSE_MS);
  }

  keepStreamHover(): void {
    this.clearHoverClose();
  }

  closeStreamHover(): void {
    this.clearHoverOpen();
    this.clearHoverClose();
    this.streamHoverCard = null;
  }

  /** At sign-out: every dialog, panel, menu and card closes; the view choice and layout stay. */
  clear(): void {
    this.dialog = null;
    this.pinnedPanelFor = null;
    this.showServerDropdown = false;
    this.showUserPopover = false;
    this.viewingVoiceChannelId = null;
    this.homeSection = 'friends';
    this.contextMenu = null;
    this.memberContextMenu = null;
    this.memberProfileCard = null;
    this.closeStreamHover();
  }

  private clearHoverOpen(): void {
    if (this.hoverOpenTimer !== null) clearTimeout(this.hoverOpenTimer);
    this.hoverOpenTimer = null;
  }

  private clearHoverClose(): void {
    if (this.hoverCloseTimer !== null) clearTimeout(this.hoverCloseTimer);
    this.hoverCloseTimer = null;
  }
}

export const uiStore = userScoped('interface state', new UiStore());
