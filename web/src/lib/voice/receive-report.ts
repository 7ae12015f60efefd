// What a statistics report of the media connection says about a received video and its path.
//
// `readReceiveSample` takes the inbound video entry (every figure 0 or "" when missing), the round
// trip of a succeeded candidate pair and whether the path is relayed; `pathRelayed` is the relay
// test the voice service also runs on the microphone: the selected candidate pair (the transport's,
// else a succeeded nominated or selected one, else any succeeded one) goes through a TURN relay when
// its local candidate is of type "relay".
//
// Usage:
//   const sample = readReceiveSample(await track.getRTCStatsReport());
//   const quality = networkQuality(rttMs, loss);

type Entry = Record<string, unknown>;

/** The figures of one receive-statistics poll of a watched video. */
export interface ReceiveSample {
  packetsLost: number;
  packetsReceived: number;
  bytesReceived: number;
  framesDecoded: number;
  framesDropped: number;
  /** Milliseconds, the report's own clock. */
  timestamp: number;
  decoderImplementation: string;
  frameWidth: number;
  frameHeight: number;
  framesPerSecond: number;
  freezeCount: number;
  /** Seconds. */
  totalFreezesDuration: number;
  pauseCount: number;
  /** Seconds, summed over every emitted frame. */
  jitterBufferDelay: number;
  jitterBufferEmittedCount: number;
  /** Seconds; 0 when no succeeded pair reports one. */
  currentRoundTripTime: number;
  /** Null when the path cannot be told. */
  relayed: boolean | null;
}

export type NetworkQuality = 'good' | 'fair' | 'poor';

function entries(report: RTCStatsReport | Map<string, unknown> | null | undefined): Entry[] {
  const list: Entry[] = [];
  report?.forEach((entry: unknown) => {
    if (typeof entry === 'object' && entry !== null) list.push(entry as Entry);
  });
  return list;
}

function find(report: RTCStatsReport | Map<string, unknown>, id: unknown): Entry | null {
  if (typeof id !== 'string') return null;
  const entry: unknown = report.get(id);
  return typeof entry === 'object' && entry !== null ? (entry as Entry) : null;
}

const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The candidate pair the connection uses, or null when the report names none. */
function selectedPair(report: RTCStatsReport | Map<string, unknown>): Entry | null {
  const all = entries(report);
  for (const transport of all.filter((e) => e.type === 'transport')) {
    const pair = find(report, transport.selectedCandidatePairId);
    if (pair) return pair;
  }
  const succeeded = all.filter((e) => e.type === 'candidate-pair' && e.state === 'succeeded');
  return succeeded.find((pair) => pair.nominated === true || pair.selected === true) ?? succeeded[0] ?? null;
}

/** Whether the media path goes through a TURN relay; null when no pair or local candidate is found. */
export function pathRelayed(report: RTCStatsReport | Map<string, unknown> | null | undefined): boolean | null {
  if (!report) return null;
  const pair = selectedPair(report);
  const local = pair ? find(report, pair.localCandidateId) : null;
  if (!local) return null;
  return local.candidateType === 'relay';
}

function roundTripSeconds(report: RTCStatsReport | Map<string, unknown>): number {
  const pair = selectedPair(report);
  if (pair?.state === 'succeeded' && typeof pair.currentRoundTripTime === 'number') return number(pair.currentRoundTripTime);
  const other = entries(report).find((e) => e.type === 'candidate-pair' && e.state === 'succeeded' && typeof e.currentRoundTripTime === 'number');
  return number(other?.currentRoundTripTime);
}

/** The receive figures of a video track's report; null when it has no inbound video entry. */
export function readReceiveSample(report: RTCStatsReport | Map<string, unknown> | null | undefined): ReceiveSample | null {
  if (!report) return null;
  const inbound = entries(report).find((e) => e.type === 'inbound-rtp' && e.kind === 'video');
  if (!inbound) return null;
  return {
    packetsLost: number(inbound.packetsLost),
    packetsReceived: number(inbound.packetsReceived),
    bytesReceived: number(inbound.bytesReceived),
    framesDecoded: number(inbound.framesDecoded),
    framesDropped: number(inbound.framesDropped),
    timestamp: number(inbound.timestamp),
    decoderImplementation: text(inbound.decoderImplementation),
    frameWidth: number(inbound.frameWidth),
    frameHeight: number(inbound.frameHeight),
    framesPerSecond: number(inbound.framesPerSecond),
    freezeCount: number(inbound.freezeCount),
    totalFreezesDuration: number(inbound.totalFreezesDuration),
    pauseCount: number(inbound.pauseCount),
    jitterBufferDelay: number(inbound.jitterBufferDelay),
    jitterBufferEmittedCount: number(inbound.jitterBufferEmittedCount),
    currentRoundTripTime: roundTripSeconds(report),
    relayed: pathRelayed(report)
  };
}

/** Share of packets lost between two samples (0 without packets). */
export function lossBetween(from: ReceiveSample, to: ReceiveSample): number {
  const lost = Math.max(0, to.packetsLost - from.packetsLost);
  const received = Math.max(0, to.packetsReceived - from.packetsReceived);
  return lost + received === 0 ? 0 : lost / (lost + received);
}

/** "poor" above 300 ms round trip or 10 % loss, "fair" above 150 ms or 3 %, else "good". */
export function networkQuality(roundTripMs: number, loss: number): NetworkQuality {
  if (roundTripMs > 300 || loss > 0.1) return 'poor';
  if (roundTripMs > 150 || loss > 0.03) return 'fair';
  return 'good';
}
