// Page timing lines in the host's perf line form, without the bracketed detail
// when there is none.
import { debug, info } from "../shell/log";

export interface PerfTimer {
  /** Step line at debug level; the step time runs from the previous mark. */
  mark(step: string, detail?: string): void;
  /** End line at info level with the time since the start; the last mark stays. */
  info(step: string, detail?: string): void;
  /** Milliseconds since the timer was made, unrounded. */
  total(): number;
}

export type Clock = () => number;

const ms = (v: number): number => Math.round(v);
const suffix = (detail?: string): string => (detail ? ` (${detail})` : "");

// A failed log call surfaces as an unhandled rejection, which the page root reports.
const fireAndForget = (p: Promise<void>): void => {
  void p;
};

export function createPerfTimer(label: string, clock: Clock = () => performance.now()): PerfTimer {
  const start = clock();
  let last = start;
  return {
    mark(step, detail) {
      const now = clock();
      const stepMs = now - last;
      last = now;
      fireAndForget(debug(`[perf:${label}] ${step} +${ms(stepMs)}ms (total +${ms(now - start)}ms)${suffix(detail)}`));
    },
    info(step, detail) {
      fireAndForget(info(`[perf:${label}] ${step} total ${ms(clock() - start)}ms${suffix(detail)}`));
    },
    total: () => clock() - start,
  };
}
