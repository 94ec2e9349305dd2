// The deep-link plugin: the link the program was started with, and the links
// later launches hand to the running instance.
import { invoke, listen, type UnlistenFn } from "../core";

const NEW_URL_EVENT = "deep-link://new-url";

/** The start link as a one-element array (replaced by each later link), or null. */
export function getCurrent(): Promise<string[] | null> {
  return invoke("plugin:deep-link|get_current");
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>(NEW_URL_EVENT, (e) => handler(e.payload));
}
