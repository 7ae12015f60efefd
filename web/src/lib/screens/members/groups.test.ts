import { describe, expect, it } from 'vitest';
import type { ChannelOverride, Role, ServerMember } from '$lib/wire/generated';
import { memberGroups } from './groups';

const role = (id: string, position: number, extra: Partial<Role> = {}): Role => ({
  id,
  server_id: 's',
  name: id,
  color: null,
  permissions: 1,
  position,
  is_default: false,
  hoist: true,
  created_at: 't',
  ...extra
});
const member = (id: string, roles: string[] = [], display_name = id): ServerMember => ({
  id,
  username: id,
  display_name,
  avatar: null,
  header: null,
  status_text: null,
  joined_at: 't',
  roles
});

const everyone = role('everyone', 0, { is_default: true, hoist: false, name: '@everyone' });
const roles = [role('mods', 5), role('scouts', 3), role('plain', 2, { hoist: false }), everyone];
const shape = (groups: ReturnType<typeof memberGroups>) => groups.map((g) => `${g.label}: ${g.members.map((m) => m.id).join(' ')}`);

describe('member list groups', () => {
  const statuses: Record<string, string> = { ann: 'online', bo: 'busy', cy: 'online', dee: 'offline', eve: 'away', fay: 'online' };
  const members = [
    member('ann', ['scouts', 'mods'], 'Ann'),
    member('bo', ['scouts'], 'Bo'),
    member('cy', ['plain'], 'Cy'),
    member('dee', ['mods'], 'Dee'),
    member('eve', [], 'Eve'),
    member('fay', ['scouts'], 'Aaron')
  ];
  const statusOf = (id: string) => statuses[id] ?? 'offline';

  it('puts online members under their first hoisted role, the rest under ONLINE and OFFLINE', () => {
    expect(shape(memberGroups({ members, roles, ownerId: 'owner', overrides: [], statusOf }))).toEqual([
      'MODS — 1: ann',
      'SCOUTS — 2: fay bo',
      'ONLINE — 2: cy eve',
      'OFFLINE — 1: dee'
    ]);
  });

  it('a private channel lists only members its overrides let in, and always the owner', () => {
    const overrides: ChannelOverride[] = [
      { channel_id: 'c', role_id: 'everyone', allow: 0, deny: 1 },
      { channel_id: 'c', role_id: 'scouts', allow: 1, deny: 0 }
    ];
    const groups = memberGroups({ members, roles, ownerId: 'eve', overrides, statusOf });
    expect(shape(groups)).toEqual(['MODS — 1: ann', 'SCOUTS — 2: fay bo', 'ONLINE — 1: eve']);
  });

  it('leaves empty groups out', () => {
    expect(memberGroups({ members: [], roles, ownerId: 'o', overrides: [], statusOf })).toEqual([]);
  });
});
