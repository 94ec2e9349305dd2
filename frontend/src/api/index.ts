// The service's HTTP API: file transfers run in the host (the page checks the
// host and builds the URL); unlock and the connection test go through the
// shell's HTTP fetch with the same headers the host sends.
import { callHost, type DownloadResult, type UploadResult } from "../shell/host";
import { getVersion } from "../shell/app";
import { fetch } from "../shell/plugins/http";
import { AppError, AppErrorCode, createAppError, errorUserMessages, operationErrorCodes, toAppError } from "../errors";
import type { Operation } from "../errors";
import { debug as logDebug, warn as logWarn } from "../shell/log";
import { serviceDomain } from "./config";

export { serviceDomain };

export const appId = "tez-helper";

export type ConnectionResult = "ok" | "auth" | "unreachable";

export type { DownloadResult };

// The URL parser's own limits, so that a host passed here is one the client
// can reach, and the one the user is asked about is the one the key goes to.
const MAX_NAME = 253;
const label = /^[A-Za-z0-9-]{1,63}$/;
// 1 to 65535, written without a leading zero.
const validPort = (p: string): boolean => /^[1-9]\d{0,4}$/.test(p) && Number(p) <= 65535;
// 0 to 255, without a leading zero: the URL parser reads "010" as octal, another address.
const validOctet = (o: string): boolean => /^(?:0|[1-9]\d{0,2})$/.test(o) && Number(o) <= 255;

/** The name and the port of a host text, or undefined when the port is malformed. */
function splitPort(host: string): { name: string; port?: string } | undefined {
  const colon = host.indexOf(":");
  if (colon < 0) return { name: host };
  const port = host.slice(colon + 1);
  return validPort(port) ? { name: host.slice(0, colon), port } : undefined;
}

function isLocalName(name: string): boolean {
  if (name === "localhost") return true;
  const octets = name.split(".");
  if (octets.length !== 4 || !octets.every(validOctet)) return false;
  return name === "127.0.0.1" || name.startsWith("192.168.") || name.startsWith("10.");
}

// A subdomain of the service, never with a port. An empty domain (a build
// without the setting) allows no service host at all.
const serviceSuffix = `.${serviceDomain}`;
const isServiceName = (name: string): boolean =>
  serviceDomain !== "" &&
  name.length <= MAX_NAME &&
  name.length > serviceSuffix.length &&
  name.endsWith(serviceSuffix) &&
  name.split(".").every((l) => label.test(l));

export const isLocalHost = (host: string): boolean => {
  const h = splitPort(host);
  return h !== undefined && isLocalName(h.name);
};

export const isAllowedHost = (host: string): boolean => {
  const h = splitPort(host);
  return h !== undefined && (isLocalName(h.name) || (h.port === undefined && isServiceName(h.name)));
};

/**
 * The scheme and host of a record's server; throws NETWORK_ERROR for a host off
 * the allow-list, and for plain HTTP asked for a host that is not local.
 */
export function buildBaseUrl(host: string): string {
  let scheme: string | undefined;
  let rest = host;
  for (const s of ["http://", "https://"]) {
    if (host.startsWith(s)) {
      scheme = s;
      rest = host.slice(s.length);
      break;
    }
  }
  if (!isAllowedHost(rest)) throw createAppError(AppErrorCode.NETWORK_ERROR, `Host not allowed: ${rest}`);
  // The key travels in every request: in the clear only to this machine or a private network.
  if (scheme === "http://" && !isLocalHost(rest))
    throw createAppError(AppErrorCode.NETWORK_ERROR, `Plain HTTP is allowed only to a local or private-network host: ${rest}`);
  return `${scheme ?? (isLocalHost(rest) ? "http://" : "https://")}${rest}`;
}

/** Why the API client refuses a host text (the refusal a link gets), or undefined when it takes it. */
export function hostRefusal(host: string): string | undefined {
  try {
    buildBaseUrl(host);
    return undefined;
  } catch (e) {
    return e instanceof AppError ? e.userMessage : String(e);
  }
}

/**
 * A page of the service's web application on a host, always over HTTPS;
 * undefined for a host the client refuses, so that no link can make the page
 * open a foreign site.
 */
export function servicePageUrl(host: string, path: string): string | undefined {
  let base: string;
  try {
    base = buildBaseUrl(host);
  } catch {
    return undefined;
  }
  return `https://${base.replace(/^https?:\/\//, "")}${path}`;
}

let version: string | null = null;

/** The application's version, asked of the shell once per run. */
export async function appVersion(): Promise<string> {
  if (version === null) version = await getVersion();
  return version;
}

export async function authHeaders(key: string): Promise<Record<string, string>> {
  return {
    Authorization: `Bearer ${key}`,
    "x-tez-app-id": appId,
    "x-tez-app-version": await appVersion(),
  };
}

// Status tested as a number: the fetch binding keeps a 1xx status that Response cannot hold.
const is2xx = (r: Response): boolean => r.status >= 200 && r.status <= 299;

const segment = (v: string | number): string => encodeURIComponent(String(v));

export const attachmentUrl = (host: string, id: string | number, action: "edit" | "replace" | "helperunlock"): string =>
  `${buildBaseUrl(host)}/api/attachment/${segment(id)}/${action}`;

export const attachmentsZipUrl = (host: string, coll: string, ref: string): string =>
  `${buildBaseUrl(host)}/api/attachment/helper-zip/${segment(coll)}/${segment(ref)}?imageQuality=resized`;

/** A 2xx response as it is; any other as an AppError (the body, or the status, as its text). */
export async function checkResponse(response: Response, operation: Operation): Promise<Response> {
  if (is2xx(response)) return response;
  let detail = `${response.status} ${response.statusText}`;
  const redirected = response.status >= 300 && response.status < 400;
  try {
    const body = await response.text();
    // A redirect's body is the gateway's page, not the service's word.
    if (body && !redirected) detail = body;
  } catch {
    /* the status stays the detail */
  }
  if (redirected) detail = `the service answered with a redirect (${detail.trim()})`;
  await logWarn(`API error (${operation}): ${detail}`);
  if (response.status === 401 || response.status === 403)
    throw new AppError(AppErrorCode.AUTH_MISSING, errorUserMessages.AUTH_MISSING!, detail);
  if (response.status === 404)
    throw new AppError(AppErrorCode.FILE_NOT_FOUND, errorUserMessages.FILE_NOT_FOUND!, detail);
  throw new AppError(operationErrorCodes[operation], detail, detail);
}

export async function downloadAttachment(
  host: string,
  key: string,
  id: string | number,
  destDir: string,
): Promise<DownloadResult> {
  const url = attachmentUrl(host, id, "edit");
  // The line goes out before the call, which does not wait for it: the bridge
  // keeps the order of calls, and the request leaves a round trip sooner.
  void logDebug(`download_file GET ${url}`).catch(() => {});
  try {
    return await callHost("download_file", { url, authToken: key, destDir });
  } catch (e) {
    throw toAppError(e, "download");
  }
}

export async function replaceAttachment(
  host: string,
  key: string,
  id: string | number,
  localPath: string,
  filename: string,
  mimetype: string,
): Promise<UploadResult | null> {
  const url = attachmentUrl(host, id, "replace");
  await logDebug(`upload_file PUT ${url}`);
  let reply: unknown;
  try {
    reply = await callHost("upload_file", { url, authToken: key, localPath, filename, mimetype });
  } catch (e) {
    throw toAppError(e, "upload");
  }
  // An older host answers null; the page then falls back to its own stamp.
  const r = reply as Partial<UploadResult> | null;
  return r && typeof r.sentSize === "number" && typeof r.sentMtimeNs === "string"
    ? {
        sentSize: r.sentSize,
        sentMtimeNs: r.sentMtimeNs,
        ...(typeof r.sentCtimeNs === "string" ? { sentCtimeNs: r.sentCtimeNs } : {}),
        ...(typeof r.sentFileId === "string" ? { sentFileId: r.sentFileId } : {}),
      }
    : null;
}

/** Unlocks the document on the server; a fetch without any response rejects with the plugin's error. */
export async function unlockAttachment(host: string, key: string, id: string | number): Promise<void> {
  const url = attachmentUrl(host, id, "helperunlock");
  await logDebug(`PUT ${url}`);
  // A redirect (a sign-in gateway, say) is no unlock: it is answered as it stands and fails.
  const response = await fetch(url, { method: "PUT", headers: await authHeaders(key), maxRedirections: 0 });
  await checkResponse(response, "unlock");
  // Read to its end, so that the request is over when the unlock counts as done.
  await response.arrayBuffer();
}

/** The connection test; never throws. */
export async function pingServer(host: string, key: string): Promise<ConnectionResult> {
  try {
    const response = await fetch(`${buildBaseUrl(host)}/api/helper/ping`, {
      method: "GET",
      headers: await authHeaders(key),
    });
    if (is2xx(response)) return "ok";
    if (response.status === 401 || response.status === 403) return "auth";
    return "unreachable";
  } catch {
    return "unreachable";
  }
}

/** Forgets the kept version; for tests. */
export function resetApiClientForTests(): void {
  version = null;
}
