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
      await expect.poll(() => root.getAttribute('data-theme')).toBe('gruv');
      const style = await person.page.evaluate(() => {
        const s = document.documentElement.style;
        return [s.getPropertyValue('--personal-accent'), s.getPropertyValue('--font-base'), s.getPropertyValue('--msg-pad-y')];
      });
      expect(style).toEqual(['#ABC', '14.3px', '2px']);
    }
    await person.page.screenshot({ path: 'test-results/gruv.png' });
  });
});
