// `uiStore`: the interface state the views share: which dialogs and panels are open, the active view
// ("servers" or "home", kept in "tovik:activeView"), context menus and hover cards. It lives for the
// page; only the active view is stored.
//
// Usage:
//   uiStore.openAddServer();  uiStore.closeAddServer();
//   uiStore.switchToHome();
//   uiStore.focusChatInput?.();
//   uiStore.scheduleStreamHover(card);  uiStore.scheduleStreamHoverClose();

import { storage } from '$lib/storage';
import { completeOnboarding as recordOnboarding, onboardingDue } from '$lib/stores/onboarding/onboarding';
import { userScoped } from '$lib/stores/user-scope';

export const ACTIVE_VIEW_KEY = 'tovik:activeView';

export type ActiveView = 'servers' | 'home';
export type AddServerMode = 'choose' | 'create' | 'join';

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

  showAddServerModal = $state(false);
  addServerMode = $state<AddServerMode>('choose');
  /** An invite code handed over by a link: the join form opens with it and its preview. */
  addServerCode = $state<string | null>(null);
  showCreateChannelModal = $state(false);
  createChannelCategoryId = $state<string | null>(null);
  showCreatePollModal = $state(false);
  createPollChannelId = $state<string | null>(null);
  showEventsPanel = $state(false);
  focusEventId = $state<string | null>(null);
  showCreateEventModal = $state(false);
  editingEventId = $state<string | null>(null);

  showReportsModal = $state(false);
  showInviteModal = $state(false);
  showServerSettingsModal = $state(false);
  showCreateCategoryModal = $state(false);
  showLeaveServerModal = $state(false);
  showAddFriendModal = $state(false);
  showPinnedPanel = $state(false);
  showServerDropdown = $state(false);
  showUserPopover = $state(false);
  sidebarCollapsed = $state(false);

  showUserSettingsModal = $state(false);
  userSettingsInitialTab = $state<string | null>(null);

  showEditChannelModal = $state(false);
  editChannelId = $state<string | null>(null);
  showEditCategoryModal = $state(false);
  editCategoryId = $state<string | null>(null);
  showDeleteChannelModal = $state(false);
  deleteChannelId = $state<string | null>(null);
  showDeleteCategoryModal = $state(false);
  deleteCategoryId = $state<string | null>(null);
  showDeleteMessageModal = $state(false);
  deleteMessageId = $state<string | null>(null);
  deleteMessageChannelId = $state<string | null>(null);

  showOnboarding = $state(false);
  showMemberList = $state(true);
  channelSidebarWidth = $state(240);
  viewingVoiceChannelId = $state<string | null>(null);

  contextMenu = $state<ContextMenu | null>(null);
  memberContextMenu = $state<PointAtUser | null>(null);
  memberProfileCard = $state<PointAtUser | null>(null);
  memberProfileModal = $state<{ userId: string } | null>(null);
  streamHoverCard = $state<StreamHoverCard | null>(null);
  showScreenSharePicker = $state(false);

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

  openAddServer(mode: AddServerMode = 'choose', code: string | null = null): void {
    this.addServerMode = mode;
    this.addServerCode = code;
    this.showAddServerModal = true;
  }
  closeAddServer(): void {
    this.showAddServerModal = false;
    this.addServerMode = 'choose';
    this.addServerCode = null;
  }
  setAddServerMode(mode: AddServerMode): void {
    this.addServerMode = mode;
  }

  openCreateChannel(categoryId: string | null = null): void {
    this.createChannelCategoryId = categoryId;
    this.showCreateChannelModal = true;
  }
  closeCreateChannel(): void {
    this.showCreateChannelModal = false;
    this.createChannelCategoryId = null;
  }

  openCreatePoll(channelId: string): void {
    this.createPollChannelId = channelId;
    this.showCreatePollModal = true;
  }
  closeCreatePoll(): void {
    this.showCreatePollModal = false;
    this.createPollChannelId = null;
  }

  openEventsPanel(focusEventId: string | null = null): void {
    this.focusEventId = focusEventId;
    this.showEventsPanel = true;
  }
  closeEventsPanel(): void {
    this.showEventsPanel = false;
    this.focusEventId = null;
  }

  openCreateEvent(editingEventId: string | null = null): void {
    this.editingEventId = editingEventId;
    this.showCreateEventModal = true;
  }
  closeCreateEvent(): void {
    this.showCreateEventModal = false;
    this.editingEventId = null;
  }

  openReports(): void {
    this.showReportsModal = true;
  }
  closeReports(): void {
    this.showReportsModal = false;
  }
  openInvite(): void {
    this.showInviteModal = true;
  }
  closeInvite(): void {
    this.showInviteModal = false;
  }
  openServerSettings(): void {
    this.showServerSettingsModal = true;
  }
  closeServerSettings(): void {
    this.showServerSettingsModal = false;
  }
  openCreateCategory(): void {
    this.showCreateCategoryModal = true;
  }
  closeCreateCategory(): void {
    this.showCreateCategoryModal = false;
  }
  openLeaveServer(): void {
    this.showLeaveServerModal = true;
  }
  closeLeaveServer(): void {
    this.showLeaveServerModal = false;
  }
  openAddFriend(): void {
    this.showAddFriendModal = true;
  }
  closeAddFriend(): void {
    this.showAddFriendModal = false;
  }
  togglePinnedPanel(): void {
    this.showPinnedPanel = !this.showPinnedPanel;
  }
  closePinnedPanel(): void {
    this.showPinnedPanel = false;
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

  openUserSettings(tab: string | null = null): void {
    this.userSettingsInitialTab = tab;
    this.showUserSettingsModal = true;
  }
  closeUserSettings(): void {
    this.showUserSettingsModal = false;
    this.userSettingsInitialTab = null;
  }

  openEditChannel(channelId: string): void {
    this.editChannelId = channelId;
    this.showEditChannelModal = true;
  }
  closeEditChannel(): void {
    this.showEditChannelModal = false;
    this.editChannelId = null;
  }
  openEditCategory(categoryId: string): void {
    this.editCategoryId = categoryId;
    this.showEditCategoryModal = true;
  }
  closeEditCategory(): void {
    this.showEditCategoryModal = false;
    this.editCategoryId = null;
  }
  openDeleteChannel(channelId: string): void {
    this.deleteChannelId = channelId;
    this.showDeleteChannelModal = true;
  }
  closeDeleteChannel(): void {
    this.showDeleteChannelModal = false;
    this.deleteChannelId = null;
  }
  openDeleteCategory(categoryId: string): void {
    this.deleteCategoryId = categoryId;
    this.showDeleteCategoryModal = true;
  }
  closeDeleteCategory(): void {
    this.showDeleteCategoryModal = false;
    this.deleteCategoryId = null;
  }
  openDeleteMessage(channelId: string, messageId: string): void {
    this.deleteMessageChannelId = channelId;
    this.deleteMessageId = messageId;
    this.showDeleteMessageModal = true;
  }
  closeDeleteMessage(): void {
    this.showDeleteMessageModal = false;
    this.deleteMessageId = null;
    this.deleteMessageChannelId = null;
  }

  initOnboarding(): void {
    if (onboardingDue()) this.showOnboarding = true;
  }
  completeOnboarding(): void {
    try {
      recordOnboarding();
    } catch {
      // Recorded or not, the dialog goes away.
    }
    this.showOnboarding = false;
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
  openMemberProfileModal(userId: string): void {
    this.memberContextMenu = null;
    this.memberProfileCard = null;
    this.memberProfileModal = { userId };
  }
  closeMemberProfileModal(): void {
    this.memberProfileModal = null;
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
    this.closeAddServer();
    this.closeCreateChannel();
    this.closeCreatePoll();
    this.closeEventsPanel();
    this.closeCreateEvent();
    this.showReportsModal = false;
    this.showInviteModal = false;
    this.showServerSettingsModal = false;
    this.showCreateCategoryModal = false;
    this.showLeaveServerModal = false;
    this.showAddFriendModal = false;
    this.showPinnedPanel = false;
    this.showServerDropdown = false;
    this.showUserPopover = false;
    this.closeUserSettings();
    this.closeEditChannel();
    this.closeEditCategory();
    this.closeDeleteChannel();
    this.closeDeleteCategory();
    this.closeDeleteMessage();
    this.showOnboarding = false;
    this.viewingVoiceChannelId = null;
    this.homeSection = 'friends';
    this.contextMenu = null;
    this.memberContextMenu = null;
    this.memberProfileCard = null;
    this.memberProfileModal = null;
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
