// Deep-link intake: links the program was started with and links that later
// launches hand over, each turned into an edit request for its handler.
import { debug, error as logError, info, warn } from "../shell/log";
import { getCurrent, onOpenUrl, takeCurrent } from "../shell/plugins/deepLink";
import { getCurrentWindow } from "../shell/window";
import { AppErrorCode, createAppError, errorText, quietly, toUserMessage } from "../errors";
import { buildBaseUrl } from "../api";
import { usePerfStore } from "../log/perfStore";
import { useNotificationsStore } from "../notifications/store";
import type { EditRequest } from "./types";

export type { EditRequest } from "./types";

export type EditRequestHandler = (req: EditRequest) => Promise<void>;

/**
 * Links handled at once; the rest wait in arrival order. A flood of handed-over
 * links (a stuck browser, a script) must not start a flood of check-outs.
 */
export const MAX_LINKS_AT_ONCE = 4;

// Values that become URL path segments: "." and ".." would be resolved away by
// URL normalisation and so reach another endpoint of the service.
const isDotSegment = (v: string): boolean => v === "." || v === "..";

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
  if ([req.id, req.coll, req.ref].some(isDotSegment)) return null;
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


interface QueuedLink {
  url: string;
  req: EditRequest;
  key: string;
  cold: boolean;
  arrivedAt: number;
  /** Resolves when the link's handling has ended, whatever its outcome. */
  finished: Promise<void>;
  finish(): void;
}

export interface DeepLinkIntake {
  /**
   * Handles the start links, and from then on every link handed over (also
   * those that came before this call); resolves when the start links are done.
   */
  start(handler: EditRequestHandler): Promise<void>;
}

/**
 * Subscribes to the links of later launches at once; links are kept until
 * `start` gives them a handler. No unsubscribe.
 */
export async function subscribeDeepLinks(): Promise<DeepLinkIntake> {
  const perf = usePerfStore();
  const queue: QueuedLink[] = [];
  // Links queued or running, by request: one of them is not queued again.
  const taken = new Set<string>();
  let handler: EditRequestHandler | null = null;
  let running = 0;
  // Handed over before `start`: queued after the start links.
  let early: string[][] | null = [];

  const bringForward = async () => {
    try {
      const win = getCurrentWindow();
      await win.show();
      await win.setFocus();
    } catch (e) {
      await quietly(warn(`Could not bring the window forward for a deep link: ${errorText(e)}`));
    }
  };

  const runLink = async (link: QueuedLink) => {
    try {
      perf.markDeepLinkArrival(link.arrivedAt);
      await handler!(link.req);
    } catch (e) {
      await quietly(logError(`Deep link failed: ${link.url}: ${errorText(e)}`));
      // Not awaited: the dialog must not hold a place that the next link could use.
      void quietly(useNotificationsStore().error(`Could not open the linked document: ${toUserMessage(e)}`));
    } finally {
      taken.delete(link.key);
      link.finish();
    }
  };

  const pump = () => {
    while (handler && running < MAX_LINKS_AT_ONCE && queue.length > 0) {
      const link = queue.shift()!;
      running++;
      void runLink(link).finally(() => {
        running--;
        pump();
      });
    }
  };

  // Parses and checks a link when it arrives; only a link that may run is queued.
  const admit = async (url: string, cold: boolean): Promise<QueuedLink | null> => {
    const arrivedAt = performance.now();
    // Not waited for, here and below: the bridge keeps the order of calls, so
    // the line still comes first, and the link saves a round trip.
    void quietly(info(`[perf:open] deep-link received url=${url} mode=${cold ? "cold" : "warm"}`));
    const req = parseDeepLink(url);
    if (!req) {
      await quietly(warn(`Could not parse deep link: ${url}`));
      return null;
    }
    try {
      // Refused before the link can switch the environment or store anything.
      buildBaseUrl(req.host);
    } catch (e) {
      const refused = createAppError(AppErrorCode.INVALID_DEEP_LINK, toUserMessage(e));
      await quietly(warn(`Deep link refused: ${refused.userMessage}: ${url}`));
      void quietly(useNotificationsStore().error(refused.userMessage));
      return null;
    }
    const key = JSON.stringify([req.host, req.coll, req.ref, req.id, req.mode]);
    if (taken.has(key)) {
      await quietly(debug(`Deep link already queued, ignoring: ${url}`));
      return null;
    }
    taken.add(key);
    let finish!: () => void;
    const finished = new Promise<void>((r) => (finish = r));
    return { url, req, key, cold, arrivedAt, finished, finish };
  };

  // Batches are admitted one after another, so their links queue in arrival order.
  let admitting: Promise<unknown> = Promise.resolve();
  const take = (urls: string[], cold: boolean): Promise<QueuedLink[]> => {
    const done = admitting.then(async () => {
      if (urls.length === 0) return [];
      // Show and focus go out first, and the links do not wait for them: a
      // handed-over link's window has already been brought forward by the host.
      void bringForward();
      const links: QueuedLink[] = [];
      for (const url of urls) {
        const link = await admit(url, cold);
        if (link) {
          links.push(link);
          queue.push(link);
          pump();
        }
      }
      return links;
    });
    admitting = done.catch(() => {});
    return done;
  };

  await onOpenUrl((urls) => {
    if (early) early.push(urlsOf(urls));
    else void take(urlsOf(urls), false);
  });

  return {
    async start(h) {
      handler = h;
      // Taken only now, with a handler to run them: a page that ends before
      // this leaves them to the page that loads next, and none gets them twice.
      const cold = await take(urlsOf(await takeCurrent()), true);
      const held = early ?? [];
      early = null;
      for (const urls of held) void take(urls, false);
      await Promise.all(cold.map((l) => l.finished));
    },
  };
}

/** Subscribes, then handles the start links and every later link; resolves when the start links are done. */
export async function listenForDeepLinks(handler: EditRequestHandler): Promise<void> {
  const intake = await subscribeDeepLinks();
  await intake.start(handler);
}
