// The rules of the poll dialog: the limits, the duration choices, whether the draft can be sent and
// the poll it sends.
//
// Usage:
//   if (canCreatePoll(question, answers)) await messageStore.createPoll(channelId, pollFromDraft(...));

import type { NewPoll } from '$lib/stores/messages/messages.svelte';

export const MAX_QUESTION = 300;
export const MAX_ANSWER = 100;
export const MIN_ROWS = 2;
export const MAX_ROWS = 10;

export const DURATIONS: { label: string; seconds: number | null }[] = [
  { label: '1 hour', seconds: 3_600 },
  { label: '6 hours', seconds: 21_600 },
  { label: '24 hours', seconds: 86_400 },
  { label: '3 days', seconds: 259_200 },
  { label: '1 week', seconds: 604_800 },
  { label: 'No time limit', seconds: null }
];
export const DEFAULT_DURATION = '24 hours';

const characters = (text: string) => [...text].length;

/** Whether the question is over its limit, counted before trimming. */
export function questionTooLong(question: string): boolean {
  return characters(question) > MAX_QUESTION;
}

export function canCreatePoll(question: string, answers: readonly string[]): boolean {
  return question.trim() !== '' && !questionTooLong(question) && answers.filter((answer) => answer.trim() !== '').length >= 2;
}

export function pollFromDraft(question: string, answers: readonly string[], allowMultiple: boolean, durationLabel: string): NewPoll {
  return {
    question: question.trim(),
    options: answers.map((answer) => answer.trim()).filter((answer) => answer !== ''),
    allow_multiple: allowMultiple,
    duration_secs: DURATIONS.find((choice) => choice.label === durationLabel)?.seconds ?? null
  };
}
