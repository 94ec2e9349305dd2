// The page log, the perf timer and the level tables. The level operations are
// re-exported bindings, so the caller's frame stays where the location is read.
export { error, warn, info, debug } from "./pageLog";
export { createPerfTimer, type PerfTimer } from "./perfTimer";
export * from "./levels";
