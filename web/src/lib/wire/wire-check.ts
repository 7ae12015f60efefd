// Compile-time proof that the client's frame schemas accept everything the server writes: for every
// frame type, the generated data type of the server's wire model must be assignable to the schema's
// input. `npm run check` fails when a server change would make the client drop a frame.
import type * as v from 'valibot';
import type { ScheduledEvent, ServerFrameData, ServerFrameType } from './generated';
import type { FrameType, ServerFrameSchemas } from './frames';

// Texts the server model keeps as free text but only ever writes from a fixed set of words, which
// the client checks.
type NarrowedEvent = Omit<ScheduledEvent, 'location_type' | 'status'> & {
  location_type: 'voice' | 'external';
  status: 'scheduled' | 'active' | 'completed' | 'canceled';
};
type ServerWrites<K extends ServerFrameType> = K extends 'scheduled_event_created' | 'scheduled_event_updated'
  ? Omit<ServerFrameData[K], 'event'> & { event: NarrowedEvent }
  : ServerFrameData[K];

type Both = FrameType & ServerFrameType;
type Accepts<K extends Both> = ServerWrites<K> extends v.InferInput<ServerFrameSchemas[K]> ? true : K;
type Rejected = Exclude<{ [K in Both]: Accepts<K> }[Both], true>;
type Unmatched = [Exclude<ServerFrameType, FrameType>, Exclude<FrameType, ServerFrameType>];

export const everyServerFrameIsAccepted: [Rejected] extends [never] ? true : Rejected = true;
export const bothSidesKnowTheSameTypes: Unmatched extends [never, never] ? true : Unmatched = true;
