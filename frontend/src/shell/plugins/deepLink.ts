// The deep-link plugin: the link the program was started with, and the links
// later launches hand to the running instance.
import { invoke, listen, type UnlistenFn } from "../core";

const NEW_URL_EVENT = "deep-link://new-url";

/**
 * The links no page has taken yet, or null: the start link, and links handed
 * over while no page listened (one loading or reloading). Only asks.
 */
export function getCurrent(): Promise<string[] | null> {
  return invoke("plugin:deep-link|get_current");
}

/** The same links, taken to be handled now: no later page load gets them again. */
export function takeCurrent(): Promise<string[] | null> {
  return invoke("plugin:deep-link|get_current", { take: true });
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>(NEW_URL_EVENT, (e) => handler(e.payload));
}
