// Screen sharing from the desktop host, and watching. The media rooms of these pages are scripted (no
// media server runs here), while the chat server is real: the voice join, the screen-share token and
// the stream presence all go through it. The picker lists the host's sources with their thumbnails,
// "Go Live" starts the host's share with the server's media address and token, the other member sees
// the sharer as streaming (and what he shares on the card over his name), and a host error ends the
// share with its text. A member's camera and share (scripted videos with scripted statistics) are
// watched in the voice channel's player with its statistics badge. In a browser tab the page shares
// through its own screen capture and shows it on the own tile.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FAKE_SOURCES } from './fake-host';
import { startStack, type Person, type Stack } from './harness';
import { createVerifiedAccount, expectWorkspace, newAccount, signIn, type Account } from './people';

let stack: Stack;
let alice: Person;
let bob: Person;
let aliceAccount: Account;
let bobAccount: Account;
let bobId: string;
let aliceId: string;

/** The state of the newest scripted media room of the person's page. */
function lastRoomState(person: Person): Promise<string | null> {
  return person.page.evaluate(() => (window as unknown as { __tovikTest: { lastRoomState(): string | null } }).__tovikTest.lastRoomState());
}

/** How many scripted media rooms the person's page has made so far. */
function roomCount(person: Person): Promise<number> {
  return person.page.evaluate(() => (window as unknown as { __tovikTest: { roomCount(): number } }).__tovikTest.roomCount());
}

async function token(account: Account): Promise<string> {
  return (await stack.server.api('POST', '/auth/login', { username: account.username, password: account.password })).json.token;
}

beforeAll(async () => {
  stack = await startStack();
  aliceAccount = newAccount('alice');
  bobAccount = newAccount('bob');
  await createVerifiedAccount(stack, aliceAccount);
  await createVerifiedAccount(stack, bobAccount);
  const aliceLogin = await stack.server.api('POST', '/auth/login', { username: aliceAccount.username, password: aliceAccount.password });
  const aliceToken: string = aliceLogin.json.token;
  aliceId = aliceLogin.json.user.id;
  const bobToken = await token(bobAccount);
  bobId = (await stack.server.api('POST', '/auth/login', { username: bobAccount.username, password: bobAccount.password })).json.user.id;
  const server = await stack.server.api('POST', '/servers', { name: 'Studio' }, aliceToken);
  const voice = await stack.server.api(
    'POST',
    `/servers/${server.json.id}/channels`,
    { name: 'Stage', topic: null, category_id: null, channel_type: 'voice' },
    aliceToken
  );
  expect(voice.status).toBeLessThan(300);
  const invite = await stack.server.api('POST', `/servers/${server.json.id}/invites`, {}, aliceToken);
  expect((await stack.server.api('POST', '/servers/join', { invite_code: invite.json.code }, bobToken)).status).toBeLessThan(300);
  alice = await stack.newPerson({ host: true });
  bob = await stack.newPerson();
  for (const [person, account] of [
    [alice, aliceAccount],
    [bob, bobAccount]
  ] as const) {
    await person.page.goto(stack.webUrl);
    await signIn(person.page, account);
    await expectWorkspace(person.page, account);
  }
  for (const person of [alice, bob]) {
    await person.page.evaluate(() => (window as unknown as { __tovikTest: { useScriptedRooms(): Promise<void> } }).__tovikTest.useScriptedRooms());
  }
}, 120_000);

afterAll(async () => {
  await stack?.stop();
});

describe('sharing a window from the desktop host', () => {
  it('the picker lists the host\'s sources, "Go Live" starts the share, the other member sees it with its hover card, a host error ends it', async () => {
    const page = alice.page;
    const host = alice.host!;
    const server = (p: Person['page']) => p.getByRole('complementary', { name: 'Server' });
    await server(page).getByRole('button', { name: /Stage/ }).click();
    await page.getByText('Connected', { exact: true }).first().waitFor();

    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Share Screen' }).click();
    const picker = page.getByRole('dialog', { name: 'Share Your Screen' });
    await picker.getByRole('tab', { name: 'Applications (2)' }).waitFor();
    await picker.getByRole('tab', { name: 'Screens (1)' }).waitFor();
    const tile = picker.getByRole('button', { name: /Quarterly slides/ });
    await expect.poll(() => tile.locator('img').count()).toBe(1);
    expect(await tile.locator('img').getAttribute('src')).toMatch(/^data:image\/jpeg;base64,\/9j\//);
    const go = picker.getByRole('button', { name: 'Go Live' });
    expect(await go.isDisabled()).toBe(true);
    await tile.click();
    await picker.getByText('→ 1920×1080').waitFor();
    await picker.getByRole('button', { name: 'Crystal text' }).click();
    expect(await picker.getByRole('button', { name: '30fps' }).getAttribute('aria-pressed')).toBe('true');
    await page.screenshot({ path: 'build-browser-tests/screen-share-picker.png' });

    await picker.getByRole('tab', { name: /Screens/ }).click();
    expect(await go.isDisabled()).toBe(true);
    await picker.getByRole('tab', { name: /Applications/ }).click();
    await tile.click();
    await go.click();
    await picker.waitFor({ state: 'detached' });

    await expect.poll(() => host.callsOf('start_streaming').length).toBe(1);
    const args = host.callsOf('start_streaming')[0]!.args;
    expect(args).toMatchObject({
      sourceId: FAKE_SOURCES[1]!.id,
      livekitUrl: stack.server.mediaUrl,
      fps: 30,
      maxWidth: 1920,
      maxHeight: 1080,
      codec: 'h264',
      enableSimulcast: true,
      allowSoftwareFallback: true,
      shareAudio: true,
      shareMode: 'text',
      forceRelay: false
    });
    expect(String(args.livekitToken).split('.')).toHaveLength(3);
    expect(await page.evaluate(() => localStorage.getItem('tovik:stream:mode'))).toBe('text');

    // The own screen enlarged, with what the host's encoder reports.
    const view = page.getByRole('region', { name: 'Voice channel' });
    await view.getByRole('button', { name: 'You', exact: true }).click();
    const enlargedOwn = view.getByRole('button', { name: 'Your screen (enlarged)' });
    await enlargedOwn.waitFor();
    await host.emit(page, 'streaming-encoder', { implementation: 'OpenH264', software: true });
    await enlargedOwn.getByTitle('OpenH264').waitFor();
    expect(await enlargedOwn.getByTitle('OpenH264').textContent()).toBe('SW');
    await enlargedOwn.getByRole('button', { name: 'Theater Mode' }).waitFor();
    await page.screenshot({ path: 'build-browser-tests/own-screen-enlarged.png' });
    await enlargedOwn.getByRole('button', { name: 'Minimize' }).click();
    await enlargedOwn.waitFor({ state: 'detached' });

    // The host's live preview pictures are painted on the own screen tile at their own size.
    const own = page.getByRole('button', { name: 'You' });
    await own.getByText('Streaming', { exact: true }).waitFor();
    const picture = await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 240;
      canvas.height = 135;
      const g = canvas.getContext('2d')!;
      g.fillStyle = '#e02020';
      g.fillRect(0, 0, 240, 135);
      return canvas.toDataURL('image/jpeg', 0.9);
    });
    await host.emit(page, 'streaming-preview', picture);
    const preview = own.getByRole('img', { name: 'Your screen preview' });
    await preview.waitFor();
    const painted = () =>
      preview.locator('canvas').evaluate((canvas: HTMLCanvasElement) => {
        const [r, g, b] = canvas.getContext('2d')!.getImageData(120, 67, 1, 1).data;
        return { width: canvas.width, height: canvas.height, red: r! > 180 && g! < 80 && b! < 80 };
      });
    await expect.poll(painted).toEqual({ width: 240, height: 135, red: true });
    expect(host.callsOf('set_streaming_preview_enabled').map((call) => call.args)).toEqual([{ enabled: true }]);

    await server(bob.page).getByRole('button', { name: /general/ }).click();
    const members = bob.page.getByRole('complementary', { name: 'Members' });
    await members.getByText('Streaming', { exact: true }).waitFor({ timeout: 15_000 });
    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Stop Sharing' }).waitFor();
    await server(bob.page).getByRole('list', { name: 'In voice' }).getByText(aliceAccount.displayName).hover();
    const card = bob.page.getByRole('dialog', { name: 'Streaming Now' });
    await card.getByText('Quarterly slides').waitFor();
    await card.getByText('in Stage').waitFor();
    await card.getByRole('button', { name: 'Join Voice' }).waitFor();
    // Bob is not in Stage: the card connects to its room on its own and shows Alice's screen there.
    await card.getByText('Loading preview…').waitFor();
    await expect.poll(() => lastRoomState(bob)).toBe('connected');
    await bob.page.evaluate(
      (sharer) =>
        (window as unknown as { __tovikTest: { addRemoteVideo(...a: unknown[]): Promise<void> } }).__tovikTest.addRemoteVideo(`${sharer}:screen`, 'screen', 40),
      aliceId
    );
    await expect.poll(() => card.locator('video').evaluate((video: HTMLVideoElement) => video.videoWidth)).toBe(640);
    await bob.page.screenshot({ path: 'build-browser-tests/stream-hover-card.png' });
    await bob.page.mouse.move(700, 700);
    await card.waitFor({ state: 'detached' });
    // The card's connection goes with it.
    await expect.poll(() => lastRoomState(bob)).toBe('disconnected');

    // "Stop Sharing" asks first; "Cancel" keeps the share running.
    const voiceBar = page.getByRole('region', { name: 'Voice connection' });
    await voiceBar.getByRole('button', { name: 'Stop Sharing' }).click();
    const ask = page.getByRole('dialog', { name: 'End Screen Share' });
    await ask.getByText('Are you sure you want to stop sharing your screen?').waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    expect(host.callsOf('stop_streaming')).toHaveLength(0);

    // A host error ends the share, and a question still open goes with it.
    await voiceBar.getByRole('button', { name: 'Stop Sharing' }).click();
    await ask.waitFor();
    await host.emit(page, 'streaming-error', { reason: 'source_lost' });
    await page.getByText('Screen share failed: source_lost').waitFor();
    await page.screenshot({ path: 'build-browser-tests/screen-share-error.png' });
    await expect.poll(() => host.callsOf('stop_streaming').length).toBe(1);
    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Share Screen' }).waitFor();
    await members.getByText('Streaming', { exact: true }).waitFor({ state: 'detached', timeout: 15_000 });
    await ask.waitFor({ state: 'detached' });

    // Live again, then ended from the question: "End Stream" stops the host's share.
    await voiceBar.getByRole('button', { name: 'Share Screen' }).click();
    await picker.getByRole('button', { name: /Quarterly slides/ }).click();
    await go.click();
    await picker.waitFor({ state: 'detached' });
    await expect.poll(() => host.callsOf('start_streaming').length).toBe(2);
    await voiceBar.getByRole('button', { name: 'Stop Sharing' }).click();
    await ask.getByRole('button', { name: 'End Stream' }).click();
    await ask.waitFor({ state: 'detached' });
    await expect.poll(() => host.callsOf('stop_streaming').length).toBe(2);
    await voiceBar.getByRole('button', { name: 'Share Screen' }).waitFor();
  }, 90_000);
});

describe('the voice overlay of the desktop host', () => {
  it('shows the own channel while switched on, follows who is in it, and hides when switched off', async () => {
    const page = alice.page;
    const host = alice.host!;
    const shown = () => host.callsOf('show_voice_overlay').at(-1)?.args.payload as { participants: { id: string; name: string }[] } | undefined;
    const overlaySwitch = async () => {
      await page.getByRole('button', { name: 'User Settings' }).click();
      const dialog = page.getByRole('dialog', { name: 'User settings' });
      await dialog.getByRole('navigation').getByRole('button', { name: 'Voice & Video', exact: true }).click();
      await dialog.getByRole('switch', { name: 'In-game overlay' }).click();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    };
    const server = (p: Person['page']) => p.getByRole('complementary', { name: 'Server' });
    await server(page).getByRole('button', { name: /Stage/ }).click();
    await page.getByText('Connected', { exact: true }).first().waitFor();
    expect(host.callsOf('show_voice_overlay')).toHaveLength(0);

    await overlaySwitch();
    await expect.poll(() => shown()?.participants.map((p) => p.id)).toContain(aliceId);

    await server(bob.page).getByRole('button', { name: /Stage/ }).click();
    await expect.poll(() => shown()?.participants.map((p) => p.id)).toContain(bobId);
    await bob.page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Disconnect' }).click();
    await expect.poll(() => shown()?.participants.map((p) => p.id)).not.toContain(bobId);

    await overlaySwitch();
    await expect.poll(() => host.callsOf('hide_voice_overlay').length).toBe(1);
  }, 60_000);
});

describe('watching a member in the voice channel', () => {
  const addRemoteVideo = (userId: string, kind: 'screen' | 'camera', rttMs: number) =>
    alice.page.evaluate(
      ([id, k, rtt]) =>
        (window as unknown as { __tovikTest: { addRemoteVideo(...a: unknown[]): Promise<void> } }).__tovikTest.addRemoteVideo(id, k, rtt),
      [userId, kind, rttMs] as const
    );

  it("a camera is watched like a share: the player with its Camera tag and the network of its statistics, then the member's share", async () => {
    const page = alice.page;
    const server = (p: Person['page']) => p.getByRole('complementary', { name: 'Server' });
    await server(page).getByRole('button', { name: /Stage/ }).click();
    await server(bob.page).getByRole('button', { name: /Stage/ }).click();
    await bob.page.getByText('Connected', { exact: true }).first().waitFor();
    const view = page.getByRole('region', { name: 'Voice channel' });
    const bobTile = (hint: string) => view.getByRole('button', { name: bobAccount.displayName }).filter({ hasText: hint });
    await view.getByRole('button', { name: bobAccount.displayName }).waitFor();

    await addRemoteVideo(bobId, 'camera', 400);
    await bobTile('Watch Camera').locator('video').waitFor();
    await bobTile('Watch Camera').click();
    const player = view.getByRole('region', { name: 'Stream' });
    await player.getByText('Camera', { exact: true }).waitFor();
    const badge = player.getByRole('status', { name: 'Stream statistics' });
    await badge.getByText('640x360').waitFor();
    await badge.getByTitle('Network: poor').waitFor();
    await badge.getByText(/^\d+(\.\d)?Mbps$/).waitFor();
    await page.screenshot({ path: 'build-browser-tests/watching-camera.png' });

    await addRemoteVideo(bobId, 'screen', 40);
    const strip = view.getByRole('group', { name: 'Also in this channel' });
    await strip.getByRole('button', { name: 'LIVE' }).and(strip.getByTitle(`Watch ${bobAccount.displayName}`)).click();
    await badge.getByTitle('Network: good').waitFor();
    await player.getByText('Camera', { exact: true }).waitFor({ state: 'detached' });
    await strip.getByRole('button', { name: 'LIVE' }).waitFor({ state: 'detached' });

    // Minimized, the share plays in its tile; a click brings the player back.
    await player.getByRole('button', { name: 'Minimize' }).click();
    await player.waitFor({ state: 'detached' });
    const streamTile = view.getByRole('button', { name: bobAccount.displayName }).filter({ hasNotText: 'Watch Camera' });
    await expect.poll(() => view.getByText('Watch Stream').count()).toBe(0);
    await streamTile.locator('video').waitFor();
    await page.screenshot({ path: 'build-browser-tests/watching-minimized.png' });
    await streamTile.click();
    await player.getByRole('button', { name: 'Stop Watching' }).click();
    await player.waitFor({ state: 'detached' });
    await bobTile('Watch Camera').waitFor();
    await bobTile('Watch Stream').waitFor();

    // An enlarged participant keeps the others in a strip, from which a camera is watched.
    await view.getByRole('button', { name: aliceAccount.displayName, exact: true }).click();
    const enlarged = view.getByRole('button', { name: `${aliceAccount.displayName} (enlarged)` });
    await enlarged.waitFor();
    const others = view.getByRole('group', { name: 'Others in this channel' });
    await others.getByTitle(`Watch ${bobAccount.displayName}`, { exact: true }).waitFor();
    await page.screenshot({ path: 'build-browser-tests/voice-enlarged.png' });
    await others.getByTitle(`Watch ${bobAccount.displayName}'s camera`).click();
    await player.getByText('Camera', { exact: true }).waitFor();
    await player.getByRole('button', { name: 'Stop Watching' }).click();
    await enlarged.waitFor();
    await enlarged.click();
    await enlarged.waitFor({ state: 'detached' });
  }, 60_000);
});

describe('sharing from a browser tab', () => {
  it('the own tile and the enlarged own screen play the share; Theater Mode fills the screen; stopping ends the capture', async () => {
    const page = bob.page;
    await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: /Stage/ }).click();
    await page.getByText('Connected', { exact: true }).first().waitFor();
    // Without the desktop host the page shares through its own screen capture (the test browser's fake screen).
    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Share Screen' }).click();
    const view = page.getByRole('region', { name: 'Voice channel' });
    const own = view.getByRole('button', { name: 'You', exact: true });
    const playing = (video: ReturnType<typeof own.locator>) => expect.poll(() => video.evaluate((v: HTMLVideoElement) => v.videoWidth)).toBeGreaterThan(0);
    await playing(own.locator('video'));

    await own.click();
    const enlarged = view.getByRole('button', { name: 'Your screen (enlarged)' });
    await playing(enlarged.locator('video'));
    expect(await enlarged.getByText('Your screen is being shared').count()).toBe(0);
    await page.screenshot({ path: 'build-browser-tests/own-browser-share-enlarged.png' });
    await enlarged.getByRole('button', { name: 'Theater Mode' }).click();
    await enlarged.getByRole('button', { name: 'Exit Theater' }).waitFor();
    expect(await page.evaluate(() => document.fullscreenElement?.getAttribute('aria-label'))).toBe('Your screen (enlarged)');
    await enlarged.getByRole('button', { name: 'Exit Theater' }).click();
    await enlarged.getByRole('button', { name: 'Theater Mode' }).waitFor();
    expect(await page.evaluate(() => document.fullscreenElement)).toBeNull();
    // A click on the area closes it, and leaves the full screen with it.
    await enlarged.getByRole('button', { name: 'Theater Mode' }).click();
    await enlarged.getByRole('button', { name: 'Exit Theater' }).waitFor();
    await enlarged.click({ position: { x: 8, y: 8 } });
    await enlarged.waitFor({ state: 'detached' });
    await expect.poll(() => page.evaluate(() => document.fullscreenElement)).toBeNull();

    // The tile's copy of the capture stops with the share.
    await page.evaluate(() => {
      const video = document.querySelector<HTMLVideoElement>('[aria-label="You"] video')!;
      (window as unknown as { ownCopy: MediaStreamTrack }).ownCopy = (video.srcObject as MediaStream).getVideoTracks()[0]!;
    });
    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Stop Sharing' }).click();
    await page.getByRole('dialog', { name: 'End Screen Share' }).getByRole('button', { name: 'End Stream' }).click();
    await own.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => (window as unknown as { ownCopy: MediaStreamTrack }).ownCopy.readyState)).toBe('ended');
    await page.getByRole('region', { name: 'Voice connection' }).getByRole('button', { name: 'Share Screen' }).waitFor();
  }, 60_000);
});

describe('watching a share during a direct call', () => {
  it('the call player runs the call from fullscreen: mute and ending the call', async () => {
    const page = alice.page;
    const aliceToken = await token(aliceAccount);
    const bobToken = await token(bobAccount);
    expect((await stack.server.api('POST', '/friends/request', { username: bobAccount.username }, aliceToken)).status).toBeLessThan(300);
    expect((await stack.server.api('POST', `/friends/${aliceId}/accept`, {}, bobToken)).status).toBeLessThan(300);
    await page.getByRole('button', { name: 'Home', exact: true }).click();
    await page.getByRole('tab', { name: 'All' }).click();
    const friend = page.getByRole('region', { name: 'Friends' }).getByRole('listitem').filter({ hasText: bobAccount.displayName });
    await friend.getByRole('button', { name: 'Message' }).click();
    // Alice is still in the stage's room, which is connected too: the call's room is the next one.
    const roomsBefore = await roomCount(alice);
    await page.getByRole('button', { name: 'Start Call' }).click();
    const incoming = bob.page.getByRole('alertdialog', { name: 'Incoming call' });
    await incoming.getByRole('button', { name: 'Accept' }).click();
    await expect.poll(() => roomCount(alice), { timeout: 15_000 }).toBeGreaterThan(roomsBefore);
    await expect.poll(() => lastRoomState(alice), { timeout: 15_000 }).toBe('connected');

    // Bob shares: in a call his share is watched at once, in the conversation's own player.
    await page.evaluate(
      (id) => (window as unknown as { __tovikTest: { addRemoteVideo(...a: unknown[]): Promise<void> } }).__tovikTest.addRemoteVideo(id, 'screen', 40),
      bobId
    );
    const player = page.getByRole('main').getByRole('region', { name: 'Stream' });
    await player.getByRole('status', { name: 'Stream statistics' }).getByText('640x360').waitFor();
    expect(await player.getByRole('toolbar', { name: 'Call controls' }).count()).toBe(0);

    await player.dblclick();
    const call = player.getByRole('toolbar', { name: 'Call controls' });
    await call.waitFor();
    expect(await page.evaluate(() => document.fullscreenElement?.getAttribute('aria-label'))).toBe('Stream');
    await call.getByRole('button', { name: 'Mute' }).click();
    await call.getByRole('button', { name: 'Unmute' }).waitFor();
    const top = player.getByRole('toolbar', { name: 'Fullscreen controls' });
    expect(await top.getByRole('button', { name: 'Exit Fullscreen' }).count()).toBe(2);
    await top.getByRole('button', { name: 'Picture in Picture' }).waitFor();
    await page.screenshot({ path: 'build-browser-tests/call-player-fullscreen.png' });
    await top.getByRole('button', { name: 'Exit Fullscreen' }).first().click();
    await call.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.fullscreenElement)).toBeNull();

    // Picture-in-picture from the player's bar, where the web view offers it.
    const bar = player.getByRole('toolbar', { name: 'Player controls' });
    if (await page.evaluate(() => document.pictureInPictureEnabled)) {
      await bar.getByRole('button', { name: 'Picture in Picture' }).click();
      await bar.getByRole('button', { name: 'Exit PiP' }).click();
      await bar.getByRole('button', { name: 'Picture in Picture' }).waitFor();
    }

    await player.dblclick();
    await call.getByRole('button', { name: 'End Call' }).click();
    await player.waitFor({ state: 'detached' });
    await bob.page.getByRole('region', { name: 'Call' }).waitFor({ state: 'detached' });
  }, 60_000);
});
