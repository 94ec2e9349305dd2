// The HTTP fetch plugin behind a fetch-like function: the page's own requests
// to the service go through the host's client (its trusted roots, scope and
// redirect rules), not the web view's network stack.
import { invoke } from "../core";
import { fromBase64 } from "./bytes";

interface FetchSendReply {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

export interface FetchInit {
  method?: string;
  headers?: HeadersInit;
  body?: Uint8Array | string | null;
  signal?: AbortSignal;
  // How many redirects the host follows; 0 returns a redirect answer (3xx) as
  // it stands. Left out: the host's default.
  maxRedirections?: number;
}

// Statuses whose responses carry no body (the Response constructor refuses one).
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

export async function fetch(url: string | URL, init: FetchInit = {}): Promise<Response> {
  const signal = init.signal;
  if (signal?.aborted) throw new Error("request cancelled");
  const headers = Array.from(new Headers(init.headers ?? {}).entries());
  const body = init.body ?? null;
  const data = body === null ? null : typeof body === "string" ? new TextEncoder().encode(body) : body;
  const rid = await invoke<number>("plugin:http|fetch", {
    method: init.method ?? "GET",
    url: String(url),
    headers,
    data,
    ...(init.maxRedirections === undefined ? {} : { maxRedirections: init.maxRedirections }),
  });
  const abort = () => void invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  signal?.addEventListener("abort", abort);
  try {
    const head = await invoke<FetchSendReply>("plugin:http|fetch_send", { rid });
    const bytes = NULL_BODY.has(head.status)
      ? null
      : fromBase64(await invoke<string>("plugin:http|fetch_read_body", { rid: head.rid }));
    if (bytes === null) void invoke("plugin:http|fetch_cancel_body", { rid: head.rid }).catch(() => {});
    const res = new Response(bytes, {
      status: head.status < 200 || head.status > 599 ? 200 : head.status,
      statusText: head.statusText,
      headers: head.headers,
    });
    // A status the Response constructor cannot hold (1xx) is kept as given.
    if (res.status !== head.status) Object.defineProperty(res, "status", { value: head.status });
    Object.defineProperty(res, "url", { value: head.url });
    return res;
  } finally {
    signal?.removeEventListener("abort", abort);
  }
}
