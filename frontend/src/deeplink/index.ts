// Deep-link intake: links the program was started with and links that later
// launches hand over, each turned into an edit request for its handler.
import { info, warn } from "../shell/log";
import { getCurrent, onOpenUrl } from "../shell/plugins/deepLink";
import { getCurrentWindow } from "../shell/window";
import { usePerfStore } from "../files/coreDeps";
import type { EditRequest } from "./types";

export type { EditRequest } from "./types";

export type EditRequestHandler = (req: EditRequest) => Promise<void>;

/** The edit request of one link, or null when it is not an absolute URL with an id and a host. */
export function parseDeepLink(url: string): EditRequest | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  const q = parsed.searchParams;
  const id = q.get("id");
  const host = q.get("host");
  if (!id || !host) return null;
  const req: EditRequest = {
    id,
    host,
    coll: q.get("coll") || "company",
    ref: q.get("ref") || id,
    mode: q.get("mode") || "attachment",
  };
  const address = q.get("address");
  const name = q.get("name");
  if (address) req.address = address;
  if (name) req.name = name;
  return req;
}

const urlsOf = (payload: unknown): string[] =>
  Array.isArray(payload) ? payload.map(String) : typeof payload === "string" ? [payload] : [];

export async function hasColdStartDeepLink(): Promise<boolean> {
  const current = await getCurrent();
  return Array.isArray(current) && current.length > 0;
}

async function handleBatch(urls: string[], cold: boolean, handler: EditRequestHandler): Promise<void> {
  const win = getCurrentWindow();
  await win.show();
  await win.setFocus();
  const perf = usePerfStore();
  for (const url of urls) {
    perf.markDeepLinkArrival();
    await info(`[perf:open] deep-link received url=${url} mode=${cold ? "cold" : "warm"}`);
    const req = parseDeepLink(url);
    if (req) await handler(req);
    else await warn(`Could not parse deep link: ${url}`);
  }
}

/** Handles the start links, then subscribes to the links of later launches; no unsubscribe. */
export async function listenForDeepLinks(handler: EditRequestHandler): Promise<void> {
  const current = urlsOf(await getCurrent());
  if (current.length > 0) await handleBatch(current, true, handler);
  // Each batch runs on its own; a failure becomes an unhandled rejection that the root reports.
  await onOpenUrl((urls) => void handleBatch(urlsOf(urls), false, handler));
}
