// The dialog plugin's message boxes, modal to the main window.
import { invoke } from "../core";

export type MessageKind = "info" | "warning" | "error";
export type MessageButtons = "Ok" | "OkCancel" | "YesNo" | "YesNoCancel";
/** The chosen button, in these words whatever the desktop's language. */
export type MessageResult = "Ok" | "Cancel" | "Yes" | "No";

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  /** Left out: one OK button. */
  buttons?: MessageButtons;
}

export function message(text: string, options: MessageOptions = {}): Promise<MessageResult> {
  const args: Record<string, unknown> = { message: text };
  if (options.title !== undefined) args.title = options.title;
  if (options.kind !== undefined) args.kind = options.kind;
  if (options.buttons !== undefined) args.buttons = options.buttons;
  return invoke("plugin:dialog|message", args);
}

/** A Yes/No question; true exactly when the user chose Yes. */
export async function ask(text: string, options: Omit<MessageOptions, "buttons"> = {}): Promise<boolean> {
  return (await message(text, { ...options, buttons: "YesNo" })) === "Yes";
}
