// The figures under the user's own enlarged screen: what the host captures, what its encoder sends
// (size, frame rate, target bitrate), whether the encoder is hardware or software, why it holds
// quality back, and whether the stream goes through a relay.

export interface Figure {
  text: string;
  /** Tooltip, where the figure needs explaining. */
  title?: string;
}

export interface OwnShareStats {
  capture: Record<string, unknown> | null;
  /** The host's answer to the statistics request: {active, encoder?: {...}}. */
  sender: Record<string, unknown> | null;
  encoder: { implementation: string; software: boolean } | null;
  relay: { relayed: boolean; protocol: string } | null;
}

const positive = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value > 0;

export function ownShareFigures(stats: OwnShareStats): Figure[] {
  const figures: Figure[] = [];
  const fps = stats.capture?.fps;
  if (typeof fps === 'number' && Number.isFinite(fps)) figures.push({ text: `capturing ${Math.round(fps)}fps` });
  const out = (stats.sender?.encoder ?? null) as Record<string, unknown> | null;
  if (out) {
    if (positive(out.frame_width) && positive(out.frame_height)) figures.push({ text: `${out.frame_width}x${out.frame_height}` });
    if (typeof out.frames_per_second === 'number') figures.push({ text: `${Math.round(out.frames_per_second)}fps out` });
    if (positive(out.target_bitrate)) figures.push({ text: `${(out.target_bitrate / 1_000_000).toFixed(1)}Mbps` });
  }
  const name = stats.encoder?.implementation || (typeof out?.encoder_implementation === 'string' ? out.encoder_implementation : '');
  if (stats.encoder || name) {
    const hardware = stats.encoder?.software === false || name.includes('MediaFoundation') || name.includes('VideoToolbox');
    figures.push({ text: hardware ? 'HW' : 'SW', title: name || undefined });
  }
  const limitation = out?.quality_limitation_reason;
  if (typeof limitation === 'string' && limitation !== '' && limitation !== 'none') figures.push({ text: `${limitation}-limited` });
  if (stats.relay?.relayed) {
    figures.push({
      text: 'relay',
      title: `Your stream goes through a relay (${stats.relay.protocol}) — allow Tovik through your firewall for a direct connection`
    });
  }
  return figures;
}
