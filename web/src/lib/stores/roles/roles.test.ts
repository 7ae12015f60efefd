import { describe, expect, it, vi } from 'vitest';
import { MemberStore, type MemberDeps } from '$lib/stores/members/members.svelte';
import type { ChannelOverride, Role, ServerMember } from '$lib/wire/generated';
import { RoleStore, type RoleDeps } from './roles.svelte';

const role = (id: string, position: number, server_id = 's1'): Role => ({
  id,
  server_id,
  name: id,
  color: null,
  permissions: 0,
  position,
  is_default: false,
  hoist: false,
  created_at: '2025-01-01T00:00:00Z'
});

const member = (id: string, roles: string[] = []): ServerMember => ({
  id,
  username: id,
  display_name: id.toUpperCase(),
  avatar: null,
  header: null,
  status_text: null,
  joined_at: '2025-01-01T00:00:00Z',
  roles
});

const override = (channel_id: string, role_id: string, allow = 1, deny = 0): ChannelOverride => ({ channel_id, role_id, allow, deny });

function setup() {
  const handlers = new Map<string, (frame: { data: any }) => void>();
  const on = ((type: string, handler: (frame: { data: any }) => void) => void handlers.set(type, handler)) as RoleDeps['ws']['on'];
  const memberDeps: MemberDeps = {
    servers: {
      getMembers: vi.fn(async () => [member('ann', ['r1']), member('bo')]),
      updateMemberRoles: vi.fn(async () => undefined),
      kickMember: vi.fn(async () => undefined)
    },
    ws: { on }
  };
  const members = new MemberStore(memberDeps);
  const deps: RoleDeps = {
    roles: {
      list: vi.fn(async () => [role('r1', 3), role('r2', 0), role('r3', 7)]),
      create: vi.fn(async (serverId: string, fields: { name: string }) => ({ ...role(fields.name, 1, serverId) })),
      update: vi.fn(async (roleId: string, fields: object) => ({ ...role(roleId, 9), ...fields })),
      delete: vi.fn(async () => undefined),
      reorder: vi.fn(async () => undefined)
    },
    channels: {
      listOverrides: vi.fn(async (channelId: string) => [override(channelId, 'r1'), override(channelId, 'r2')]),
      setOverride: vi.fn(async () => undefined),
      deleteOverride: vi.fn(async () => undefined)
    },
    ws: { on },
    members
  };
  const roles = new RoleStore(deps);
  const frame = (type: string, data: unknown) => handlers.get(type)!({ data });
  return { roles, members, deps, memberDeps, frame };
}

const roleIds = (store: RoleStore, serverId = 's1') => store.getRoles(serverId).map((r) => r.id);
const memberIds = (store: MemberStore, serverId = 's1') => store.getMembers(serverId).map((m) => `${m.id}${m.roles.length ? `[${m.roles.join(',')}]` : ''}`);

describe('role and membership frames', () => {
  const cases: { name: string; frames: [string, unknown][]; roles?: string[]; members?: string[]; overrides?: Record<string, string[]>; other?: string[] }[] = [
    {
      name: 'a new role is appended once; one for an unloaded server starts its list',
      frames: [
        ['role_created', { server_id: 's1', role: role('r4', 5) }],
        ['role_created', { server_id: 's1', role: role('r4', 5) }],
        ['role_created', { server_id: 's2', role: role('x', 1, 's2') }]
      ],
      roles: ['r3', 'r4', 'r1', 'r2'],
      other: ['x']
    },
    {
      name: 'an updated role is replaced; one of a server never loaded changes nothing',
      frames: [
        ['role_updated', { server_id: 's1', role: role('r2', 10) }],
        ['role_updated', { server_id: 's2', role: role('y', 1, 's2') }]
      ],
      roles: ['r2', 'r3', 'r1'],
      other: []
    },
    {
      name: 'a deleted role goes, with its overrides on every loaded channel',
      frames: [['role_deleted', { server_id: 's1', role_id: 'r1' }]],
      roles: ['r3', 'r2'],
      overrides: { c1: ['r2'], c2: ['r2'] }
    },
    {
      name: 'a joined member is appended once; a kicked one leaves',
      frames: [
        ['member_joined', { server_id: 's1', member: member('cy') }],
        ['member_joined', { server_id: 's1', member: member('ann') }],
        ['member_kicked', { server_id: 's1', user_id: 'bo' }],
        ['member_joined', { server_id: 's2', member: member('zed') }]
      ],
      members: ['ann[r1]', 'cy']
    },
    {
      name: "a member's roles are replaced",
      frames: [['member_role_changed', { server_id: 's1', user_id: 'bo', role_ids: ['r2', 'r3'] }]],
      members: ['ann[r1]', 'bo[r2,r3]']
    },
    {
      name: 'overrides are inserted or replaced per role and removed',
      frames: [
        ['channel_override_updated', override('c1', 'r1', 0, 1)],
        ['channel_override_updated', override('c3', 'r3')],
        ['channel_override_deleted', { channel_id: 'c2', role_id: 'r2' }]
      ],
      overrides: { c1: ['r2', 'r1'], c2: ['r1'], c3: ['r3'] }
    }
  ];

  it.each(cases)('$name', async ({ frames, roles: expectedRoles, members: expectedMembers, overrides, other }) => {
    const { roles, members, frame } = setup();
    await roles.loadForServer('s1');
    await members.loadForServer('s1');
    await roles.loadOverrides('c1');
    await roles.loadOverrides('c2');
    for (const [type, data] of frames) frame(type, data);
    if (expectedRoles) expect(roleIds(roles)).toEqual(expectedRoles);
    if (other) expect(roleIds(roles, 's2')).toEqual(other);
    if (expectedMembers) expect(memberIds(members)).toEqual(expectedMembers);
    if (expectedMembers) expect(members.getMembers('s2')).toEqual([]);
    if (overrides) {
      const shown = Object.fromEntries(Object.keys(roles.overrides).map((id) => [id, roles.getOverrides(id).map((o) => o.role_id)]));
      expect(shown).toEqual(overrides);
    }
  });

  it('lists roles highest position first', async () => {
    const { roles } = setup();
    await roles.loadForServer('s1');
    expect(roles.getRoles('s1').map((r) => r.position)).toEqual([7, 3, 0]);
  });

  it('a status text change reaches the user in every loaded list', async () => {
    const { members, frame, memberDeps } = setup();
    await members.loadForServer('s1');
    vi.mocked(memberDeps.servers.getMembers).mockResolvedValueOnce([member('ann')]);
    await members.loadForServer('s2');
    frame('user_status_changed', { user_id: 'ann', status_text: 'on the trail' });
    expect([members.findMember('s1', 'ann')?.status_text, members.findMember('s2', 'ann')?.status_text]).toEqual(['on the trail', 'on the trail']);
  });
});

describe('role and member management', () => {
  it('a refused role assignment shows the old roles again and passes the error on', async () => {
    const { members, memberDeps } = setup();
    await members.loadForServer('s1');
    const refused = new Error('Missing permission');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let seenDuringCall: string[] | null = null;
    vi.mocked(memberDeps.servers.updateMemberRoles).mockImplementationOnce(async () => {
      seenDuringCall = members.roleIdsOf('s1', 'ann');
      throw refused;
    });
    await expect(members.updateRoles('s1', 'ann', ['r2'])).rejects.toBe(refused);
    expect(seenDuringCall).toEqual(['r2']);
    expect(members.roleIdsOf('s1', 'ann')).toEqual(['r1']);
    await members.updateRoles('s1', 'ann', ['r3']);
    expect(members.roleIdsOf('s1', 'ann')).toEqual(['r3']);
    vi.restoreAllMocks();
  });

  it('overrides set and deleted locally match what the frames would do', async () => {
    const { roles, deps } = setup();
    await roles.loadOverrides('c1');
    await roles.setOverride('c1', 'r1', 0, 4);
    await roles.setOverride('c9', 'r2', 1, 0);
    await roles.deleteOverride('c1', 'r2');
    expect(deps.channels.setOverride).toHaveBeenCalledWith('c1', 'r1', 0, 4);
    expect(roles.getOverrides('c1')).toEqual([override('c1', 'r1', 0, 4)]);
    expect(roles.getOverrides('c9')).toEqual([override('c9', 'r2', 1, 0)]);
    vi.mocked(deps.channels.deleteOverride).mockRejectedValueOnce(new Error('Missing permission'));
    await expect(roles.deleteOverride('c9', 'r2')).rejects.toThrow('Missing permission');
    expect(roles.hasOverrides('c9')).toBe(true);
    expect(roles.getOverrides('c9')).toHaveLength(1);
  });

  it('creates, updates and deletes roles from the answers; reordering waits for the frames', async () => {
    const { roles, deps } = setup();
    await roles.loadForServer('s1');
    await roles.create('s1', 'scouts', '#44aa88', 128);
    await roles.update('r2', { name: 'guides' });
    await roles.delete('r3', 's1');
    await roles.reorder('s1', ['r1', 'scouts']);
    expect(deps.roles.create).toHaveBeenCalledWith('s1', { name: 'scouts', color: '#44aa88', permissions: 128 });
    expect(deps.roles.reorder).toHaveBeenCalledWith('s1', ['r1', 'scouts']);
    expect(roleIds(roles)).toEqual(['r2', 'r1', 'scouts']);
    expect(roles.getRoles('s1')[0]!.name).toBe('guides');
  });
});
