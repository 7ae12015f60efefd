import { describe, expect, it, vi } from 'vitest';
import { API_BASE } from '$lib/config';
import {
  challengeOf,
  ExternalSignIn,
  parseSignInLink,
  PENDING_SIGN_IN_KEY,
  type ExternalSignInDeps
} from './external-sign-in';

const CODE = 'c'.repeat(43);

function setup(options: { host?: boolean; hash?: string } = {}) {
  const session = new Map<string, string>();
  let linkHandler: (payload: unknown) => void = () => {};
  let hash = options.hash ?? '';
  let counter = 0;
  const deps: ExternalSignInDeps = {
    session: {
      get: (key) => session.get(key) ?? null,
      set: (key, value) => void session.set(key, value),
      remove: (key) => void session.delete(key)
    },
    // Distinct, predictable bytes per call: the state first, then the verifier.
    randomBytes: (count) => new Uint8Array(count).fill(++counter),
    insideHost: () => options.host ?? false,
    origin: () => 'http://localhost:5173',
    open: vi.fn(),
    exchange: vi.fn(async () => {}),
    listenLinks: (handler) => {
      linkHandler = handler;
      return () => {};
    },
    hash: () => hash,
    clearHash: vi.fn(() => void (hash = ''))
  };
  const signIn = new ExternalSignIn(deps);
  const started = () => {
    signIn.start('github');
    const url = new URL(vi.mocked(deps.open).mock.calls.at(-1)![0]);
    return { url, pending: JSON.parse(session.get(PENDING_SIGN_IN_KEY)!) as { state: string; verifier: string } };
  };
  return { signIn, deps, session, started, link: (payload: unknown) => linkHandler(payload) };
}

describe('external sign-in', () => {
  it('the challenge is the S256 form of the verifier', () => {
    // The example of RFC 7636, appendix B.
    expect(challengeOf('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });

  it.each([
    ['a plain browser is sent back to its own origin', false, 'http://localhost:5173'],
    ['the desktop host gets its link back', true, null]
  ])('%s; the verifier never leaves the window', (_name, host, returnTo) => {
    const { started } = setup({ host });
    const { url, pending } = started();
    expect(url.origin + url.pathname).toBe(`${API_BASE}/auth/oauth/github`);
    expect(url.searchParams.get('state')).toBe(pending.state);
    expect(url.searchParams.get('challenge')).toBe(challengeOf(pending.verifier));
    expect(url.searchParams.get('return_to')).toBe(returnTo);
    expect(url.toString()).not.toContain(pending.verifier);
    expect(pending.state).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });

  it('a code for the sign-in this window started is exchanged once, with its verifier', async () => {
    const { signIn, deps, started } = setup();
    const { pending } = started();
    await signIn.complete(CODE, pending.state);
    expect(deps.exchange).toHaveBeenCalledWith(CODE, pending.state, pending.verifier);
    await signIn.complete(CODE, pending.state);
    expect(deps.exchange).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['another state than the one started', (state: string) => [CODE, state.slice(1) + 'x']],
    ['a code of another form', (state: string) => ['short', state]]
  ])('%s is ignored and keeps the sign-in pending', async (_name, given) => {
    const { signIn, deps, started, session } = setup();
    const { pending } = started();
    const [code, state] = given(pending.state);
    await signIn.complete(code!, state!);
    expect(deps.exchange).not.toHaveBeenCalled();
    expect(session.has(PENDING_SIGN_IN_KEY)).toBe(true);
  });

  it('a handed-over code with nothing started here is ignored', async () => {
    const { signIn, deps } = setup();
    await signIn.complete(CODE, 'someone-elses-state-0123456789');
    expect(deps.exchange).not.toHaveBeenCalled();
  });

  it('a plain browser takes the code from its address and drops it from there', async () => {
    const first = setup();
    const { pending } = first.started();
    const { signIn, deps } = setup({ hash: `#sign_in_code=${CODE}&state=${pending.state}` });
    deps.session.set(PENDING_SIGN_IN_KEY, JSON.stringify(pending));
    signIn.takeFromAddress();
    expect(deps.clearHash).toHaveBeenCalled();
    await vi.waitFor(() => expect(deps.exchange).toHaveBeenCalledWith(CODE, pending.state, pending.verifier));

    const plain = setup({ hash: '#channel' });
    plain.signIn.takeFromAddress();
    expect(plain.deps.clearHash).not.toHaveBeenCalled();
  });

  it('inside the host only sign-in links are taken', async () => {
    const { signIn, deps, started, link } = setup({ host: true });
    signIn.listen();
    const { pending } = started();
    link(['tovik://invite/abc123', `tovik://sign-in?code=${CODE}&state=${pending.state}`]);
    await vi.waitFor(() => expect(deps.exchange).toHaveBeenCalledTimes(1));
    expect(parseSignInLink(`tovik://sign-in?code=${CODE}&state=${pending.state}&more=1`)).toBeNull();
  });
});
