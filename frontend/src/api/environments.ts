// The server environments and how a host names one.
import { liveApiHost, stagingApiHost } from "./config";

export type Environment = "live" | "staging" | "dev";
export const environments: readonly Environment[] = ["live", "staging", "dev"];

/** Compared as exact text: a scheme or a port makes any host a dev host. */
export function environmentOf(host: string | null | undefined): Environment {
  if (host === stagingApiHost) return "staging";
  if (host && host !== liveApiHost) return "dev";
  return "live";
}

/** The environment's folder under the data folder and its label in texts; none for live. */
export function environmentLabel(host: string | null | undefined): "Staging" | "Dev" | undefined {
  switch (environmentOf(host)) {
    case "staging":
      return "Staging";
    case "dev":
      return "Dev";
    default:
      return undefined;
  }
}
