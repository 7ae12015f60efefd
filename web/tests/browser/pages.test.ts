import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startStack, type Stack } from './harness';

let stack: Stack;
beforeAll(async () => {
  stack = await startStack();
});
afterAll(async () => {
  await stack?.stop();
});

describe('pages', () => {
  it.each([
    ['/overlay', 'Voice overlay'],
    ['/toast', 'Notifications']
  ])('%s loads its own page', async (path, page) => {
    const person = await stack.newPerson();
    await person.page.goto(stack.webUrl + path);
    expect(await person.page.title()).toBe('TOVIK');
    await person.page.getByRole('main', { name: page }).waitFor({ state: 'attached' });
    await person.context.close();
  });

  it('a path without a page of its own gets the main page, whose router answers 404', async () => {
    const person = await stack.newPerson();
    const response = await person.page.goto(stack.webUrl + '/some/unknown/path');
    expect(await response?.text()).toContain('base: ""');
    await person.page.getByRole('heading', { name: '404' }).waitFor();
    await person.context.close();
  });

  it('marks the page as hosted only when the host bridge is there', async () => {
    const plain = await stack.newPerson();
    await plain.page.goto(stack.webUrl);
    await expect.poll(() => plain.page.locator('.app-root').getAttribute('class')).not.toContain('has-titlebar');
    const hosted = await stack.newPerson({ host: true });
    await hosted.page.goto(stack.webUrl);
    await expect.poll(() => hosted.page.locator('.app-root').getAttribute('class')).toContain('has-titlebar');
  });

  it('applies the stored appearance to the root when a page starts', async () => {
    const person = await stack.newPerson();
    await person.page.goto(stack.webUrl);
    await person.page.evaluate(() =>
      localStorage.setItem('tovik:appearance', JSON.stringify({ theme: 'gruv', accent: '#ABC', fontScale: 'l', density: 'compact' }))
    );
    for (const path of ['/toast', '/']) {
      await person.page.goto(stack.webUrl + path);
      const root = person.page.locator('html');
      // Applied once the page's script has run, which a busy machine can take seconds to do.
      await expect.poll(() => root.getAttribute('data-theme'), { timeout: 10_000 }).toBe('gruv');
      const style = await person.page.evaluate(() => {
        const s = document.documentElement.style;
        return [s.getPropertyValue('--personal-accent'), s.getPropertyValue('--font-base'), s.getPropertyValue('--msg-pad-y')];
      });
      expect(style).toEqual(['#ABC', '14.3px', '2px']);
    }
    await person.page.screenshot({ path: 'test-results/gruv.png' });
  });

  it('the overlay and toast windows show what the host hands them, as text', async () => {
    const person = await stack.newPerson({ host: true });
    person.host!.on('take_pending_toast', () => ({ kind: 'calls', title: '<b>Ann</b>', body: 'Incoming call', durationMs: 15000, corner: 'top-right' }));
    await person.page.goto(stack.webUrl + '/toast');
    const card = person.page.getByRole('button', { name: /INCOMING CALL/ });
    await card.getByText('<b>Ann</b>').waitFor();
    await expect.poll(() => person.host!.callsOf('show_toast_window').length).toBe(1);
    await person.host!.emit(person.page, 'tovik://toast', { kind: 'events', title: 'Event is live', body: '“Hike” is happening now', durationMs: 15000, corner: 'bottom-left' });
    await person.page.getByText('“Hike” is happening now').waitFor();
    await person.page.screenshot({ path: 'build-browser-tests/toast.png' });
    await person.page.getByRole('button', { name: 'Dismiss', exact: true }).click();
    await expect.poll(() => person.host!.callsOf('hide_toast_window').length).toBe(1);
    expect(person.host!.callsOf('focus_main_window')).toEqual([]);

    await person.page.goto(stack.webUrl + '/overlay');
    // The page listens before it asks for the pending payload.
    await expect.poll(() => person.host!.callsOf('take_pending_voice_overlay').length).toBe(1);
    const participants = Array.from({ length: 12 }, (_, i) => ({ id: `u${i}`, name: i === 0 ? 'ana' : `User ${i}`, avatar: null, speaking: i === 1, muted: i === 2, deafened: i === 2, live: i === 3 }));
    await person.host!.emit(person.page, 'tovik://voice-overlay', { participants, badge: { emoji: '🏅', title: '<i>First Trail</i>', blurb: 'Sent a message', color: '#ffc247' } });
    const list = person.page.getByRole('list', { name: 'In voice' });
    await list.getByText('+2 more').waitFor();
    expect(await list.getByRole('listitem').count()).toBe(11);
    await list.getByText('A', { exact: true }).waitFor();
    expect(await list.getByTitle('Muted').count()).toBe(1);
    expect(await list.getByTitle('Deafened').count()).toBe(0);
    await person.page.getByText('<i>First Trail</i>').waitFor();
    await person.page.screenshot({ path: 'build-browser-tests/overlay.png' });
  });
});
