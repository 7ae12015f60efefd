// How the user hears each other participant: a volume per user (0-200 %, "tovik:userVolumes") and a
// local mute ("tovik:mutedUsers"), both kept on the device and applied to the room as participants'
// tracks arrive. A locally muted user stays silent whatever his volume. The voice store owns one.
//
// Usage:
//   const audio = new UserAudio({ storage, setParticipantVolume: (id, v) => service.setParticipantVolume(id, v) });
//   audio.setUserVolume('ann', 150);  audio.toggleUserMute('ann');  audio.applyAll();

export const USER_VOLUMES_KEY = 'tovik:userVolumes';
export const MUTED_USERS_KEY = 'tovik:mutedUsers';

/** A percentage rounded into 0..max; what is not a number is 0. */
export const clampPercent = (value: number, max: number) => Math.round(Math.min(max, Math.max(0, Number.isFinite(value) ? value : 0)));

function readJsonMap<T>(text: string | null, valid: (value: unknown) => value is T): Record<string, T> {
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter(([, v]) => valid(v))) as Record<string, T>;
  } catch {
    return {};
  }
}

export interface UserAudioDeps {
  storage: { get(key: string): string | null; set(key: string, value: string): void };
  /** Plays a participant at a volume (1 = as sent). */
  setParticipantVolume(userId: string, volume: number): void;
}

export class UserAudio {
  userVolumes = $state<Record<string, number>>({});
  mutedUsers = $state<Record<string, boolean>>({});
  private readonly deps: UserAudioDeps;

  constructor(deps: UserAudioDeps) {
    this.deps = deps;
    this.userVolumes = readJsonMap(deps.storage.get(USER_VOLUMES_KEY), (v): v is number => typeof v === 'number' && Number.isFinite(v));
    this.mutedUsers = readJsonMap(deps.storage.get(MUTED_USERS_KEY), (v): v is boolean => typeof v === 'boolean');
  }

  getUserVolume(userId: string): number {
    return this.userVolumes[userId] ?? 100;
  }

  setUserVolume(userId: string, percent: number): void {
    const value = clampPercent(percent, 200);
    this.userVolumes[userId] = value;
    this.deps.storage.set(USER_VOLUMES_KEY, JSON.stringify(this.userVolumes));
    if (!this.isUserMuted(userId)) this.deps.setParticipantVolume(userId, value / 100);
  }

  isUserMuted(userId: string): boolean {
    return this.mutedUsers[userId] === true;
  }

  toggleUserMute(userId: string): void {
    const muted = !this.isUserMuted(userId);
    this.mutedUsers[userId] = muted;
    this.deps.storage.set(MUTED_USERS_KEY, JSON.stringify(this.mutedUsers));
    this.deps.setParticipantVolume(userId, muted ? 0 : this.getUserVolume(userId) / 100);
  }

  /** A participant's track arrived: silent when muted, else at his volume when one was chosen. */
  applyTo(userId: string): void {
    if (this.isUserMuted(userId)) this.deps.setParticipantVolume(userId, 0);
    else if (this.userVolumes[userId] !== undefined) this.deps.setParticipantVolume(userId, this.getUserVolume(userId) / 100);
  }

  /** After connecting: every stored volume and mute. */
  applyAll(): void {
    for (const userId of new Set([...Object.keys(this.userVolumes), ...Object.keys(this.mutedUsers)])) {
      this.deps.setParticipantVolume(userId, this.isUserMuted(userId) ? 0 : this.getUserVolume(userId) / 100);
    }
  }
}
