// The event dialog's form: local date-time texts to and from UTC, the checks in their order, and what
// creating or editing sends. An edit never sends the location type or the voice channel: an event
// keeps where it happens, and a voice event's location stays empty.
//
// Usage:
//   const problem = formProblem(form);          // null when it may be saved
//   create: eventFields(form)    edit: eventChanges(form, event)

import type { CreateScheduledEventRequest, UpdateScheduledEventRequest } from '$lib/wire/generated';

export interface EventForm {
  name: string;
  description: string;
  locationType: 'voice' | 'external';
  channelId: string;
  location: string;
  startsAt: string;
  endsAt: string;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** An RFC 3339 time as the date-time input's local text ("2025-06-01T18:30"), or "" when unreadable. */
export function toLocalInput(iso: string | null | undefined): string {
  if (!iso) return '';
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return '';
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

/** The input's local text as UTC RFC 3339 text, or null when it is not a date-time. */
export function localInputToUtc(text: string): string | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(text);
  if (!match) return null;
  const [, y, mo, d, h, mi] = match.map(Number) as number[];
  const date = new Date(y!, mo! - 1, d!, h!, mi!);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

export function formProblem(form: EventForm): string | null {
  if (!form.name.trim()) return 'Name is required';
  if (!form.startsAt || localInputToUtc(form.startsAt) === null) return 'Start time is required';
  if (form.locationType === 'voice' && !form.channelId) return 'Pick a voice channel';
  if (form.locationType === 'external' && !form.location.trim()) return 'Location is required';
  return null;
}

/** A new event from a form that `formProblem` passed (so its start time reads). */
export function eventFields(form: EventForm): CreateScheduledEventRequest {
  const fields: CreateScheduledEventRequest = {
    name: form.name.trim(),
    location_type: form.locationType,
    starts_at: localInputToUtc(form.startsAt) ?? ''
  };
  const description = form.description.trim();
  if (description) fields.description = description;
  if (form.locationType === 'voice') fields.channel_id = form.channelId;
  else fields.location = form.location.trim();
  const ends = localInputToUtc(form.endsAt);
  if (ends) fields.ends_at = ends;
  return fields;
}

/** An edit of a stored event: its own location type decides the location, whatever the form shows. */
export function eventChanges(form: EventForm, storedLocationType: string): UpdateScheduledEventRequest {
  return {
    name: form.name.trim(),
    description: form.description.trim() || null,
    starts_at: localInputToUtc(form.startsAt),
    ends_at: localInputToUtc(form.endsAt),
    location: storedLocationType === 'external' ? form.location.trim() : null
  };
}
