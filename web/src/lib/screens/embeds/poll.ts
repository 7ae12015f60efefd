// What a poll shows and what a click on an option sends.
//
// Usage:
//   const shown = pollShown(poll, Date.now());    // closed, per-option percent and leader, footer parts
//   await messageStore.vote(channelId, messageId, votesAfterClick(poll, optionId));

import type { PollData } from '$lib/wire/generated';

export interface OptionShown {
  id: string;
  text: string;
  percent: number;
  mine: boolean;
  /** Among the highest counts of a closed poll (above zero). */
  leading: boolean;
}

export interface PollShown {
  closed: boolean;
  options: OptionShown[];
  /** "3 votes", "1 vote". */
  votes: string;
  /** "Final results", "12m left", "closing…", or null without a closing time. */
  timing: string | null;
  /** "pick any" on an open poll that takes several answers. */
  pickAny: boolean;
}

export function isClosed(poll: Pick<PollData, 'closes_at'>, nowMs: number): boolean {
  if (!poll.closes_at) return false;
  const closes = Date.parse(poll.closes_at);
  return !Number.isNaN(closes) && closes <= nowMs;
}

/** The time left before the poll closes. */
export function timeLeft(closesAt: string, nowMs: number): string {
  const ms = Date.parse(closesAt) - nowMs;
  if (Number.isNaN(ms) || ms <= 0) return 'closing…';
  const minutes = ms / 60_000;
  if (minutes < 60) return `${Math.max(1, Math.round(minutes))}m left`;
  if (minutes < 1440) return `${Math.round(minutes / 60)}h left`;
  return `${Math.round(minutes / 1440)}d left`;
}

export function pollShown(poll: PollData, nowMs: number): PollShown {
  const closed = isClosed(poll, nowMs);
  const highest = Math.max(0, ...poll.options.map((option) => option.vote_count));
  const options = poll.options.map((option) => ({
    id: option.id,
    text: option.text,
    percent: poll.total_voters > 0 ? Math.round((option.vote_count / poll.total_voters) * 100) : 0,
    mine: poll.my_votes.includes(option.id),
    leading: closed && highest > 0 && option.vote_count === highest
  }));
  return {
    closed,
    options,
    votes: `${poll.total_voters} ${poll.total_voters === 1 ? 'vote' : 'votes'}`,
    timing: closed ? 'Final results' : poll.closes_at ? timeLeft(poll.closes_at, nowMs) : null,
    pickAny: !closed && poll.allow_multiple
  };
}

/** The user's votes after a click: toggled in a multiple-choice poll, the only vote (or none) otherwise. */
export function votesAfterClick(poll: Pick<PollData, 'allow_multiple' | 'my_votes'>, optionId: string): string[] {
  const chosen = poll.my_votes.includes(optionId);
  if (poll.allow_multiple) return chosen ? poll.my_votes.filter((id) => id !== optionId) : [...poll.my_votes, optionId];
  return chosen ? [] : [optionId];
}
