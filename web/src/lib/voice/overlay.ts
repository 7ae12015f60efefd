// What the main window sends the voice overlay window while in a voice channel: a row per
// participant and the badge that was just earned. The voice store writes it; the overlay page reads
// it back through `readOverlayPayload` (screens/windows/payloads.ts).

export interface OverlayParticipant {
  id: string;
  name: string;
  avatar: string | null;
  speaking: boolean;
  muted: boolean;
  deafened: boolean;
  live: boolean;
}

export interface OverlayBadge {
  emoji: string;
  title: string;
  blurb: string;
  color: string;
}

export interface OverlayPayload {
  participants: OverlayParticipant[];
  badge: OverlayBadge | null;
}
