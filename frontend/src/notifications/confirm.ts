// Yes/No questions asked before sending back, discarding, clearing or resetting.
import { ask, type MessageKind } from "../shell/plugins/dialog";
import { bringToFront } from "./window";

/** "a", "a and b", "a, b and c". */
const listed = (names: readonly string[]): string =>
  names.length <= 1 ? (names[0] ?? "") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;

async function confirm(text: string, title: string, kind: MessageKind): Promise<boolean> {
  await bringToFront();
  return ask(text, { title, kind });
}

export const confirmSendBack = (name: string): Promise<boolean> =>
  confirm(
    `Send "${name}" back to TEZ? This will upload your changes and unlock the file.`,
    "Confirm return",
    "info",
  );

export const confirmDiscard = (name: string): Promise<boolean> =>
  confirm(
    `Discard "${name}"? The local copy will be deleted and the file unlocked in TEZ.`,
    "Confirm discard",
    "warning",
  );

/** `servers`: the server of every copy that goes, each named once. */
export const confirmDiscardGroup = (record: string, servers: readonly string[]): Promise<boolean> =>
  confirm(
    `Discard all files for ${record}? Local copies will be deleted and locked files unlocked on ${listed(servers)}.`,
    "Confirm discard all",
    "warning",
  );

export const confirmDiscardReport = (record: string): Promise<boolean> =>
  confirm(
    `Discard the report and its attachments for ${record}? Other editing files will be kept. The local copies will be deleted and the report unlocked in TEZ.`,
    "Confirm discard report",
    "warning",
  );

/** What is lost with the copies to be deleted, of which `unsent` hold changes that were never sent back. */
const unsentClause = (unsent: number): string =>
  unsent <= 0
    ? ""
    : ` ${unsent} of the copies ${unsent === 1 ? "holds" : "hold"} changes that were never sent back: those changes will be lost. Files still open in an editor are kept.`;

/** `unsent`: how many of the copies to be deleted hold changes that were never sent back. */
export const confirmClearLocalFiles = (unsent = 0): Promise<boolean> =>
  confirm(
    "Clear all checked-out files and delete the downloaded copies? Your settings and API keys are kept. Any files still locked in TEZ must be unlocked there." +
      unsentClause(unsent),
    "Clear local files",
    "warning",
  );

/** Asked before a link's Dev server that the user has not chosen gets the Dev key. */
export const confirmDevServer = (host: string): Promise<boolean> =>
  confirm(`Switch the Dev server to ${host}?`, "Switch Dev server", "warning");

/** `unsent` as for `confirmClearLocalFiles`. */
export const confirmResetApp = (unsent = 0): Promise<boolean> =>
  confirm(
    "Reset the app? This deletes all checked-out files and downloads and clears your settings and API keys. The app will restart." +
      unsentClause(unsent),
    "Reset app",
    "warning",
  );
