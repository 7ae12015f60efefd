// `BusyAction`: the busy flag and the error line of a dialog or screen that runs one action at a
// time (a save, a delete, a send).
//
// Usage:
//   const action = new BusyAction();
//   async function remove() {
//     if (!channelId) return;
//     await action.run('Failed to delete channel', async () => {
//       await channelStore.delete(channelId);
//       uiStore.closeDialog('deleteChannel');
//     });
//   }
//   <Button disabled={action.busy} onclick={remove}>...</Button>
//   <StatusLine error={action.error || null} />
//
// `run` does nothing while an action runs. Otherwise it clears the error, is busy until the work
// settles, and shows the thrown error's message (or the fallback when it has none) if it fails. A
// refusal found without calling anything is shown by setting `error` itself. Two actions of one
// screen that show their failures on one line share an `ErrorLine`:
//   const line = new ErrorLine();
//   const verifying = new BusyAction(line);
//   const resending = new BusyAction(line);
// An action that says what it did ("SAVED", "Email verified") runs through `report`: its work
// answers the text, shown as `notice` until the next action of the line starts or fails.

import { messageOf } from '$lib/api/fetch';

/** The one error text of a screen, '' when there is none, and the notice of its last success. */
export class ErrorLine {
  text = $state('');
  notice = $state('');
}

export class BusyAction {
  busy = $state(false);

  constructor(private readonly line: ErrorLine = new ErrorLine()) {}

  /** The text of the last failure, or '' when there is none. */
  get error(): string {
    return this.line.text;
  }

  set error(text: string) {
    this.line.text = text;
    if (text) this.line.notice = '';
  }

  /** What the last finished action of the line said it did, or ''. */
  get notice(): string {
    return this.line.notice;
  }

  set notice(text: string) {
    this.line.notice = text;
  }

  /** Runs `work`: true when it finished, false when it failed or another action was running. */
  async run(fallback: string, work: () => Promise<unknown>): Promise<boolean> {
    return this.report(fallback, async () => {
      await work();
      return '';
    });
  }

  /** Runs `work` as `run` does and shows the text it answers as the notice. */
  async report(fallback: string, work: () => Promise<string>): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.error = '';
    this.notice = '';
    try {
      this.notice = await work();
      return true;
    } catch (reason) {
      this.error = messageOf(reason, fallback);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
