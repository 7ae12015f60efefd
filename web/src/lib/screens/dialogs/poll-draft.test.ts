import { describe, expect, it } from 'vitest';
import { canCreatePoll, pollFromDraft, questionTooLong } from './poll-draft';

describe('poll draft', () => {
  const cases: { name: string; question: string; answers: string[]; ok: boolean }[] = [
    { name: 'a question and two answers', question: 'Where?', answers: ['A', 'B'], ok: true },
    { name: 'a blank question', question: '   ', answers: ['A', 'B'], ok: false },
    { name: 'one answer that is not blank', question: 'Where?', answers: ['A', ' '], ok: false },
    { name: '301 characters, even with blanks that trimming would drop', question: `${'q'.repeat(299)}  `, answers: ['A', 'B'], ok: false },
    { name: 'exactly 300 characters', question: 'q'.repeat(300), answers: ['A', 'B'], ok: true },
    { name: 'emoji count as one character each', question: '🏕'.repeat(300), answers: ['A', 'B'], ok: true }
  ];
  it.each(cases)('$name', ({ question, answers, ok }) => {
    expect(canCreatePoll(question, answers)).toBe(ok);
  });

  it('sends the trimmed question and the non-blank answers in row order with the chosen duration', () => {
    expect(pollFromDraft(' Where? ', ['A', ' ', ' B '], true, '3 days')).toEqual({
      question: 'Where?',
      options: ['A', 'B'],
      allow_multiple: true,
      duration_secs: 259_200
    });
    expect(pollFromDraft('Q', ['A', 'B'], false, 'No time limit').duration_secs).toBeNull();
    expect(questionTooLong('q'.repeat(301))).toBe(true);
  });
});
