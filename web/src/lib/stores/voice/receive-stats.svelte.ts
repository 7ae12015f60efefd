// `ReceiveStats`: how a watched share (or camera) arrives, polled every 2 s while it is watched.
//
// Each poll gives the network quality (round trip and loss), the received bitrate and whether the
// path is relayed; it tunes the receive buffer (50 ms while playback is smooth, 250 ms after a
// freeze or a jitter-buffer delay well above the target, at most one change every 10 s, back to
// 50 ms after 15 clean polls), notices a stream that arrives but cannot be decrypted, and keeps
// 10-second frame-rate windows. When watching ends, a viewer summary is logged, and sent when the
// user allows diagnostics.
//
// Usage (the screen-share store owns one):
//   stats.resetBuffer();  stats.start(userId, 'screen');   // watching begins
//   stats.targetMs                                        // the buffer the watched video gets
//   stats.stop();                                         // watching ends: the summary

import type { WatchedFeed } from '$lib/voice/service';
import { lossBetween, networkQuality, type NetworkQuality, type ReceiveSample } from '$lib/voice/receive-report';

/** Receive buffer of a watched video while playback is smooth. */
export const WATCHED_BUFFER_MS = 50;
/** Receive buffer of a watched video that froze or ran late. */
export const RAISED_BUFFER_MS = 250;
/** Receive buffer of a share or camera that is only previewed. */
export const BACKGROUND_BUFFER_MS = 300;

export const DECRYPT_WARNING =
  "Can't decrypt this stream — you and the sharer should both fully quit and reopen Tovik, and make sure you're on the latest version.";

const BUFFER_CHANGE_SPACING_MS = 10_000;
const CLEAN_TICKS_TO_LOWER = 15;
const LATE_MARGIN_MS = 70;
const DECRYPT_ERROR_WINDOW_MS = 12_000;
const DECRYPT_STALL_BYTES = 4_000;
const TICKS_PER_WINDOW = 5;
const LOW_WINDOW_FPS = 50;
const SMOOTH_BEST_WINDOW_FPS = 55;
const SUMMARY_MIN_SECONDS = 5;

export interface ReceiveStatsDeps {
  sample(userId: string, feed: WatchedFeed): Promise<ReceiveSample | null>;
  /** The user being watched now (the poller stops itself once it is not the session's). */
  watchedUserId(): string | null;
  /** Applies a receive-buffer target to the watched video. */
  applyBuffer(ms: number): void;
  msSinceLastEncryptionError(): number;
  reconnects(): number;
  e2ee(): boolean;
  shareDiagnostics(): boolean;
  postSession(summary: Record<string, unknown>): Promise<unknown>;
  now(): number;
  /** Read at every start. */
  pollMs(): number;
}

const round = (value: number, decimals: number) => Number(value.toFixed(decimals));

export class ReceiveStats {
  networkQuality = $state<NetworkQuality | null>(null);
  bitrateBps = $state(0);
  relayed = $state<boolean | null>(null);
  decryptWarning = $state<string | null>(null);

  /** The receive buffer the watched video gets, in milliseconds. */
  targetMs = WATCHED_BUFFER_MS;
  private lastChangeAt = -Infinity;
  private cleanTicks = 0;

  private userId: string | null = null;
  private feed: WatchedFeed = 'screen';
  private session = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private busy = false;
  private baseline: ReceiveSample | null = null;
  private baselineAt = 0;
  private last: ReceiveSample | null = null;
  private samples = 0;
  private decryptStalls = 0;
  private windowStartDecoded = 0;
  private windows = 0;
  private lowWindows = 0;
  private bestWindowFps = 0;

  constructor(private readonly deps: ReceiveStatsDeps) {}

  resetBuffer(): void {
    this.targetMs = WATCHED_BUFFER_MS;
    this.lastChangeAt = -Infinity;
    this.cleanTicks = 0;
  }

  /** A new watch session (ending the previous one with its summary). */
  start(userId: string, feed: WatchedFeed): void {
    this.stop();
    this.userId = userId;
    this.feed = feed;
    this.session += 1;
    this.timer = setInterval(() => void this.poll(), this.deps.pollMs());
  }

  /** Ends the session: the poller, the figures shown, the decryption warning, and the summary. */
  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.session += 1;
    const { userId, baseline, last, baselineAt } = this;
    const summary = userId && baseline && last ? this.summary(userId, baseline, baselineAt, last) : null;
    this.userId = this.baseline = this.last = null;
    this.samples = this.decryptStalls = this.windows = this.lowWindows = this.bestWindowFps = this.windowStartDecoded = 0;
    this.networkQuality = null;
    this.bitrateBps = 0;
    this.relayed = null;
    this.decryptWarning = null;
    if (summary) this.report(summary);
  }

  /** One poll; the timer calls it, tests may too. */
  async poll(): Promise<void> {
    const userId = this.userId;
    if (!userId || this.deps.watchedUserId() !== userId) {
      this.stop();
      return;
    }
    if (this.busy) return;
    this.busy = true;
    const session = this.session;
    let sample: ReceiveSample | null = null;
    try {
      sample = await this.deps.sample(userId, this.feed);
    } catch {
      sample = null;
    } finally {
      this.busy = false;
    }
    if (session !== this.session || !sample) return;
    this.take(userId, sample);
  }

  private take(userId: string, sample: ReceiveSample): void {
    const now = this.deps.now();
    if (!this.baseline) {
      this.baseline = sample;
      this.baselineAt = now;
      this.windowStartDecoded = sample.framesDecoded;
    }
    if (sample.relayed !== null) this.relayed = sample.relayed;
    const previous = this.last;
    this.last = sample;
    this.samples += 1;
    if (!previous) return;

    const seconds = (sample.timestamp - previous.timestamp) / 1000;
    const roundTripMs = sample.currentRoundTripTime * 1000;
    let loss = 0;
    if (seconds > 0) {
      loss = lossBetween(previous, sample);
      this.bitrateBps = (Math.max(0, sample.bytesReceived - previous.bytesReceived) * 8) / seconds;
      this.networkQuality = networkQuality(roundTripMs, loss);
    }

    const emitted = sample.jitterBufferEmittedCount - previous.jitterBufferEmittedCount;
    const bufferMs = emitted > 0 ? ((sample.jitterBufferDelay - previous.jitterBufferDelay) / emitted) * 1000 : 0;
    this.adaptBuffer(Math.max(0, sample.freezeCount - previous.freezeCount), bufferMs, now);

    const decoded = sample.framesDecoded - previous.framesDecoded;
    this.checkDecryption(decoded, sample.bytesReceived - previous.bytesReceived);

    // Polls after the baseline, in windows of five.
    if ((this.samples - 1) % TICKS_PER_WINDOW === 0) this.closeWindow(sample.framesDecoded);

    if (this.samples % 3 === 0) {
      console.info(
        `[STREAM-RX] decoder=${sample.decoderImplementation || 'unknown'} ${sample.frameWidth}x${sample.frameHeight}@${sample.framesPerSecond}fps ` +
          `dropped=${sample.framesDropped} freezes=${sample.freezeCount} (${sample.totalFreezesDuration.toFixed(1)}s) pauses=${sample.pauseCount} ` +
          `jb=${Math.round(bufferMs)}ms loss=${(loss * 100).toFixed(1)}% rtt=${Math.round(roundTripMs)}ms ` +
          `bitrate=${(this.bitrateBps / 1_000_000).toFixed(1)}Mbps from=${userId}`
      );
    }
  }

  private adaptBuffer(freezes: number, bufferMs: number, now: number): void {
    const mayChange = now - this.lastChangeAt >= BUFFER_CHANGE_SPACING_MS;
    if (freezes > 0 || bufferMs > this.targetMs + LATE_MARGIN_MS) {
      this.cleanTicks = 0;
      if (this.targetMs < RAISED_BUFFER_MS && mayChange) {
        this.changeBuffer(RAISED_BUFFER_MS, now);
        console.info(`[STREAM-RX] receive buffer raised to ${RAISED_BUFFER_MS}ms (freezes=${freezes} jb=${Math.round(bufferMs)}ms)`);
      }
      return;
    }
    this.cleanTicks += 1;
    if (this.cleanTicks >= CLEAN_TICKS_TO_LOWER && this.targetMs > WATCHED_BUFFER_MS && mayChange) {
      this.changeBuffer(WATCHED_BUFFER_MS, now);
      console.info(`[STREAM-RX] receive buffer back to ${WATCHED_BUFFER_MS}ms (stable)`);
    }
  }

  private changeBuffer(ms: number, now: number): void {
    this.targetMs = ms;
    this.lastChangeAt = now;
    this.deps.applyBuffer(ms);
  }

  /** Bytes keep coming, nothing decodes, and frame decryption failed lately: the keys disagree. */
  private checkDecryption(decoded: number, bytes: number): void {
    if (decoded > 0) {
      this.decryptStalls = 0;
      this.decryptWarning = null;
      return;
    }
    if (bytes <= DECRYPT_STALL_BYTES || this.deps.msSinceLastEncryptionError() > DECRYPT_ERROR_WINDOW_MS) return;
    this.decryptStalls += 1;
    if (this.decryptStalls === 2) {
      this.decryptWarning = DECRYPT_WARNING;
      console.warn('[STREAM-RX] decrypt-stall: receiving frames but cannot decode (E2EE key desync?)');
    }
  }

  private closeWindow(framesDecoded: number): void {
    const fps = (framesDecoded - this.windowStartDecoded) / ((TICKS_PER_WINDOW * this.deps.pollMs()) / 1000);
    this.windowStartDecoded = framesDecoded;
    this.windows += 1;
    this.bestWindowFps = Math.max(this.bestWindowFps, fps);
    if (fps < LOW_WINDOW_FPS) this.lowWindows += 1;
  }

  private summary(userId: string, baseline: ReceiveSample, baselineAt: number, last: ReceiveSample) {
    const seconds = (this.deps.now() - baselineAt) / 1000;
    const lowShare =
      this.windows > 0 && this.bestWindowFps >= SMOOTH_BEST_WINDOW_FPS ? Math.round((this.lowWindows / this.windows) * 100) : null;
    return {
      userId,
      seconds,
      avgFps: seconds > 0 ? round((last.framesDecoded - baseline.framesDecoded) / seconds, 1) : 0,
      lossPct: round(lossBetween(baseline, last) * 100, 2),
      freezes: Math.max(0, last.freezeCount - baseline.freezeCount),
      freezeSeconds: round(Math.max(0, last.totalFreezesDuration - baseline.totalFreezesDuration), 1),
      pauses: Math.max(0, last.pauseCount - baseline.pauseCount),
      dropped: Math.max(0, last.framesDropped - baseline.framesDropped),
      width: last.frameWidth,
      height: last.frameHeight,
      decoder: last.decoderImplementation,
      lowShare,
      relayed: this.relayed
    };
  }

  private report(s: ReturnType<ReceiveStats['summary']>): void {
    const duration = Math.round(s.seconds);
    console.info(
      `[WATCH-SESSION] end user=${s.userId} duration=${duration}s avg_fps=${s.avgFps} freezes=${s.freezes} dropped=${s.dropped} ` +
        `loss=${s.lossPct}% decoder=${s.decoder || 'unknown'} low_fps_windows=${s.lowShare === null ? 'n/a' : `${s.lowShare}%`} ` +
        `relayed=${s.relayed ?? 'unknown'}`
    );
    if (s.seconds < SUMMARY_MIN_SECONDS) return;
    if (!this.deps.shareDiagnostics()) {
      console.info('[WATCH-SESSION] diagnostics kept local (sharing is off)');
      return;
    }
    void this.deps
      .postSession({
        role: 'viewer',
        duration_s: duration,
        avg_fps: s.avgFps,
        width: s.width,
        height: s.height,
        decoder: s.decoder || null,
        freezes: s.freezes,
        freeze_s: s.freezeSeconds,
        pauses: s.pauses,
        frames_dropped: s.dropped,
        loss_pct: s.lossPct,
        reconnects: this.deps.reconnects(),
        e2ee: this.deps.e2ee(),
        low_fps_window_pct: s.lowShare,
        relayed: s.relayed
      })
      .then(
        () => console.info('[WATCH-SESSION] diagnostics summary sent (opted in)'),
        () => console.info('[WATCH-SESSION] diagnostics send failed (kept local)')
      );
  }
}
