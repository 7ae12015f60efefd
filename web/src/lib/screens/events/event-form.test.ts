import { describe, expect, it } from 'vitest';
import { eventChanges, eventFields, formProblem, localInputToUtc, toLocalInput, type EventForm } from './event-form';

const form = (over: Partial<EventForm> = {}): EventForm => ({
  name: ' Raid night ',
  description: '',
  locationType: 'voice',
  channelId: 'v1',
  location: '',
  startsAt: '2025-06-01T18:30',
  endsAt: '',
  ...over
});

describe('event times', () => {
  it('turns a local input into UTC and back', () => {
    const utc = localInputToUtc('2025-06-01T18:30')!;
    expect(utc).toBe(new Date(2025, 5, 1, 18, 30).toISOString());
    expect(toLocalInput(utc)).toBe('2025-06-01T18:30');
  });

  it.each([
    ['', null],
    ['2025-06-01', null],
    ['tomorrow', null]
  ])('%j is no time', (text, expected) => expect(localInputToUtc(text)).toBe(expected));

  it('shows an unreadable or missing stored time as empty', () => {
    expect(toLocalInput('never')).toBe('');
    expect(toLocalInput(null)).toBe('');
  });
});

describe('the event form', () => {
  it.each([
    [{ name: '  ' }, 'Name is required'],
    [{ startsAt: '' }, 'Start time is required'],
    [{ channelId: '' }, 'Pick a voice channel'],
    [{ locationType: 'external' as const, location: ' ' }, 'Location is required'],
    [{}, null]
  ])('%j reads %j', (over, problem) => expect(formProblem(form(over))).toBe(problem));

  it('creates with only the fields that apply', () => {
    expect(eventFields(form())).toEqual({ name: 'Raid night', location_type: 'voice', channel_id: 'v1', starts_at: localInputToUtc('2025-06-01T18:30') });
    expect(eventFields(form({ locationType: 'external', location: ' twitch ', description: ' bring snacks ', endsAt: '2025-06-01T20:00' }))).toEqual({
      name: 'Raid night',
      location_type: 'external',
      location: 'twitch',
      description: 'bring snacks',
      starts_at: localInputToUtc('2025-06-01T18:30'),
      ends_at: localInputToUtc('2025-06-01T20:00')
    });
  });

  it('an edit keeps the stored location type and never sends it or the channel', () => {
    // The toggle shows voice, but the stored event is external: its location text is kept.
    const edited = eventChanges(form({ locationType: 'voice', location: ' the park ' }), 'external');
    expect(edited).toEqual({ name: 'Raid night', description: null, starts_at: localInputToUtc('2025-06-01T18:30'), ends_at: null, location: 'the park' });
    expect(eventChanges(form({ location: 'stale' }), 'voice').location).toBeNull();
  });
});
