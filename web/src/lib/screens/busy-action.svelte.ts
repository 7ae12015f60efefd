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

import { messageOf } from '$lib/api/fetch';

/** The one error text of a screen, '' when there is none. */
export class ErrorLine {
  text = $state('');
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
  }

  /** Runs `work`: true when it finished, false when it failed or another action was running. */
  async run(fallback: string, work: () => Promise<unknown>): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.error = '';
    try {
      await work();
      return true;
    } catch (reason) {
      this.error = messageOf(reason, fallback);
      return false;
    } finally {
      this.busy = false;
    }
  }
}
